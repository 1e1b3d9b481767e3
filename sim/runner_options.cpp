// SPDX-License-Identifier: MIT
//
// Parsing the command line of ipcm_sim.
#include "runner_options.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "engine.hpp"
#include "protocol.hpp"

namespace ipcmsim::runner
{

namespace
{

// Printed as it stands by --help. The defaults in it are typed by hand: those of --corrupt,
// --fail-write, --fail-wait and --fail-read repeat the initial values of locals in parse(), so
// both places must change together.
const char usage_text[] = R"(Usage: ipcm_sim [OPTION]... -- PROGRAM [ARGUMENT]...
Run PROGRAM against a simulated IPCM driver and companion core.

The program's opens of /dev/ipcm_core, /dev/ipcm, /dev/ipcm_sys,
/dev/ipcm_anon and /dev/mem are served by the simulator (through a preloaded
library); everything else is left alone. At the end the pool's accounts and
every violation are reported on standard error. The program's exit status is
passed through.

Memory layout (numbers in decimal, or hexadecimal with 0x):
  --window=ADDR,SIZE     companion core's window          (0x9F000000,0x400000)
  --pool=ADDR,SIZE       buffer pool inside the window    (0x9F200000,0x100000)
  --pos-offset=N         pool position 0 from the pool's first byte   (0x100)
  --log-addr=ADDR        companion core's log buffer                  (0x9F001000)
  --align=N              alignment of every pool buffer                (64)

Companion core:
  --no-console           port 2 of /dev/ipcm_anon is not a console
                         (by default each text line received there is shown
                         on standard error as "[rtos console] LINE")
  --echo=NODE            send every descriptor received on NODE back to the
                         program (NODE: anon or msg); repeatable
  --send=NODE:PORT:MSG:param:VALUE
  --send=NODE:PORT:MSG:text:STRING
  --send=NODE:PORT:MSG:hex:HEXBYTES
                         queue a parameter message, or a buffer message with
                         that payload (a pool buffer the companion core takes);
                         it arrives when the program opens NODE; repeatable
  --log-text=TEXT        text of the companion core's log buffer
  --log-file=FILE        text of the companion core's log buffer, taken from
                         FILE and again whenever FILE changes while the
                         program runs
  --play=SCENARIO        play the companion core's side of an exercise:
                         anon-exercises: send every message received on
                           /dev/ipcm_anon back (no console), for the pattern
                           senders and the validating handler;
                         recv-loop-payload, recv-loop-descriptor: feed
                           test_recv_msg_loop on /dev/ipcm (buffer messages
                           of several lengths, or 20 parameter messages) and
                           check each of its 20 replies to port 1
  --corrupt=KIND[:N]     with the echo, corrupt the Nth (default 1) message
                         sent back: KIND payload (first byte inverted) or
                         param (parameter + 1)

Faults:
  --fail-open=NODE       opening NODE fails with ENOENT (NODE: core, msg, sys,
                         anon, mem); repeatable
  --fail-request=CODE[:COUNT]
                         request CODE fails (-1, EIO) COUNT times (default:
                         always); repeatable
  --fail-write=NODE[:RESULT[:COUNT]]
                         writes on NODE return RESULT (default -1) instead of
                         being taken, COUNT times (default: always)
  --fail-wait=NODE[:ERRNO[:COUNT]]
                         waits (poll, select) on NODE fail with ERRNO (default
                         5, EIO) COUNT times (default 1); 4 (EINTR) interrupts
  --fail-read=NODE[:ERRNO]
                         the next read on NODE fails with ERRNO (default 5)
  --no-buffers           the pool has no buffer to give (0x4920 gives -1)

Output:
  --trace=FILE           write every descriptor that crosses to FILE, decoded
                         (direction, node, port, msg_id, type, param or
                         pos/len, payload as text or hex); - for standard error
  --report=FILE          write the final report to FILE instead of standard
                         error
  --quiet                report only violations
  --strict               exit with status 125 when there is any violation
                         (a foreign or double release, a buffer message not
                         flushed or not held, a buffer left held at the end)

Running:
  --preload=PATH         the interposer library (default: the one installed
                         beside ipcm_sim; also IPCM_SIM_PRELOAD)
  --emulator=COMMAND     run PROGRAM under COMMAND, e.g. "qemu-arm -L
                         /usr/arm-linux-gnueabihf" (also IPCM_SIM_EMULATOR);
                         ARM programs that cannot run natively get qemu-user
                         by themselves
  -h, --help             show this text and exit
  --version              show the version and exit

Exit status: PROGRAM's status; 128+N when it was killed by signal N; 125 when
ipcm_sim itself failed or --strict found violations; 126 when PROGRAM cannot
be run; 127 when it is not found.

Example:
  ipcm_sim --trace=- -- ipcm_send hello world
)";

// Reads the whole string as a number from 0 to 0xFFFFFFFF, with strtoull's base 0: decimal,
// hexadecimal after 0x, octal after a leading 0, so 010 is 8. *out is written only on success.
bool parse_u32(const std::string &s, uint32_t *out)
{
	if (s.empty())
		return false;
	// Overflow is told by errno, which strtoull does not clear on success, so an old value would
	// pass for a failure.
	errno = 0;
	char *end;
	unsigned long long v = std::strtoull(s.c_str(), &end, 0);
	// *end is not the terminator when something follows the number ("12x") or no digit was found.
	// The minus sign needs a test of its own, since strtoull accepts it and wraps the value
	// around.
	if (errno || *end || v > UINT32_MAX || s[0] == '-')
		return false;
	*out = uint32_t(v);
	return true;
}

// Where long is wider than int, the INT_MIN and INT_MAX tests catch what strtol still accepts;
// where it is as narrow, errno does.
bool parse_int(const std::string &s, int *out)
{
	if (s.empty())
		return false;
	errno = 0;
	char *end;
	long v = std::strtol(s.c_str(), &end, 0);
	if (errno || *end || v < INT_MIN || v > INT_MAX)
		return false;
	*out = int(v);
	return true;
}

// Each name of the table matches bare or behind /dev/, so anon, ipcm_anon and /dev/ipcm_anon are
// the same node. *n stays untouched when nothing matches.
bool parse_node(const std::string &s, Node *n)
{
	static const struct {
		const char *name;
		Node node;
	} names[] = {{"core", Node::core}, {"ipcm_core", Node::core}, {"msg", Node::msg},
	             {"ipcm", Node::msg},  {"sys", Node::sys},        {"ipcm_sys", Node::sys},
	             {"anon", Node::anon}, {"ipcm_anon", Node::anon}, {"mem", Node::mem}};
	for (auto &e : names)
		if (s == e.name || s == std::string("/dev/") + e.name) {
			*n = e.node;
			return true;
		}
	return false;
}

Node node_arg(const std::string &opt, const std::string &s, bool mem_ok)
{
	Node n;
	// mem is refused with the same message as an unknown name unless the caller allows it; n is
	// read only after parse_node() has set it.
	if (!parse_node(s, &n) || (!mem_ok && n == Node::mem))
		die("%s: unknown node '%s'", opt.c_str(), s.c_str());
	return n;
}

// NODE[:N...]: the node (not /dev/mem), then up to ints.size() integers in
// order, each left at the caller's default when not given; `form` is the
// expected form named by the refusal.
Node node_and_ints(const std::string &opt, const std::string &v, std::initializer_list<int *> ints,
                   const char *form)
{
	auto f = split(v, ':');
	// One field for the node and one for each integer: with two integers, msg:5:2 is full and
	// msg:5:2:1 is refused.
	bool ok = f.size() <= ints.size() + 1;
	size_t i = 1;
	for (int *out : ints) {
		// Stops at the first bad field or when the fields run out; the remaining integers keep the
		// caller's defaults. An empty field, as in "msg:", is a bad one.
		if (!ok || i >= f.size())
			break;
		ok = parse_int(f[i++], out);
	}
	if (!ok)
		die("%s=%s: expected %s", opt.c_str(), v.c_str(), form);
	return node_arg(opt, f[0], false);
}

Send parse_send(const std::string &v)
{
	// At most five parts, so the value keeps its own colons: msg:1:5:text:a:b has the value a:b.
	auto f = split(v, ':', 5);
	if (f.size() != 5)
		die("--send=%s: expected NODE:PORT:MSG:param|text|hex:VALUE", v.c_str());
	Send s{};
	s.node = node_arg("--send", f[0], false);
	uint32_t port, msg;
	if (!parse_u32(f[1], &port) || port > 255)
		die("--send=%s: bad port", v.c_str());
	if (!parse_u32(f[2], &msg) || msg > 127)
		die("--send=%s: bad msg_id (0..127)", v.c_str());
	s.port = uint8_t(port);
	s.msg_id = uint8_t(msg);
	if (f[3] == "param") {
		s.param = true;
		int iv;
		// Tried as unsigned first, for 0 to 0xFFFFFFFF, then as signed for negative numbers: -1 is
		// sent as 0xFFFFFFFF.
		if (!parse_u32(f[4], &s.value)) {
			if (!parse_int(f[4], &iv))
				die("--send=%s: bad parameter", v.c_str());
			s.value = uint32_t(iv);
		}
	} else if (f[3] == "text") {
		s.payload.assign(f[4].begin(), f[4].end());
	} else if (f[3] == "hex") {
		const std::string &h = f[4];
		if (h.size() % 2)
			die("--send=%s: odd number of hex digits", v.c_str());
		// Each pair of digits is read as 0xNN, so 48690a gives the bytes 48, 69 and 0a. A
		// character that is no hex digit stops strtoull short of the end and is refused. An empty
		// string gives an empty payload.
		for (size_t i = 0; i < h.size(); i += 2) {
			uint32_t b;
			if (!parse_u32("0x" + h.substr(i, 2), &b))
				die("--send=%s: bad hex digits", v.c_str());
			s.payload.push_back(uint8_t(b));
		}
	} else {
		die("--send=%s: kind must be param, text or hex", v.c_str());
	}
	if (s.payload.size() > len_max)
		die("--send=%s: payload longer than %u bytes", v.c_str(), len_max);
	return s;
}

} // namespace

// Does not return: callers go on after their test as if the value were valid, relying on the
// std::exit() here.
void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fputs("ipcm_sim: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputs("\nTry 'ipcm_sim --help' for more information.\n", stderr);
	va_end(ap);
	std::exit(status_failed);
}

// Cuts at the first max_parts - 1 separators and leaves the rest whole in the last part. Empty
// parts are kept and there is at least one part, so f[0] exists even for an empty string.
std::vector<std::string> split(const std::string &s, char sep, size_t max_parts)
{
	std::vector<std::string> v;
	size_t start = 0;
	while (v.size() + 1 < max_parts) {
		size_t p = s.find(sep, start);
		if (p == std::string::npos)
			break;
		v.push_back(s.substr(start, p - start));
		start = p + 1;
	}
	v.push_back(s.substr(start));
	return v;
}

// Takes options from the left until "--" or the first word that is not an option; the rest is the
// program with its arguments. A repeated option adds to its list or overwrites the earlier value;
// a bad one ends the process through die().
Options parse(int argc, char **argv)
{
	Options o;
	int i = 1;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			// Steps past "--" here, as the break skips the loop's own increment.
			i++;
			break;
		}
		if (a == "-h" || a == "--help") {
			std::fputs(usage_text, stdout);
			std::exit(0);
		}
		if (a == "--version") {
			std::printf("ipcm_sim (ipcm) protocol %u\n", wire::version);
			std::exit(0);
		}
		// An empty word or a lone "-" ends the options too and counts as the program's name.
		if (a.size() < 2 || a[0] != '-') {
			// The program may also follow the options without "--".
			break;
		}
		std::string name = a, val;
		bool has_val = false;
		// Only the first = separates, so the value may hold others: --log-text=a=b gives a=b.
		// has_val tells "--trace=", with an empty value, from "--trace", whose value is the next
		// word.
		size_t eq = a.find('=');
		if (eq != std::string::npos) {
			name = a.substr(0, eq);
			val = a.substr(eq + 1);
			has_val = true;
		}
		auto flag = [&] {
			if (has_val)
				die("%s takes no value", name.c_str());
		};
		auto value = [&]() -> std::string {
			if (has_val)
				return val;
			if (i + 1 >= argc)
				die("%s needs a value", name.c_str());
			// Moves the loop's own index, so the word taken is not read as an option afterwards,
			// even when it begins with a dash. A branch must therefore call value() only once.
			return argv[++i];
		};
		auto pair32 = [&](uint32_t *x, uint32_t *y) {
			std::string v = value();
			auto f = split(v, ',');
			if (f.size() != 2 || !parse_u32(f[0], x) || !parse_u32(f[1], y))
				die("%s=%s: expected ADDR,SIZE", name.c_str(), v.c_str());
		};
		auto num32 = [&](uint32_t *x) {
			std::string v = value();
			if (!parse_u32(v, x))
				die("%s=%s: not a number", name.c_str(), v.c_str());
		};
		if (name == "--window") {
			pair32(&o.cfg.rtos_addr, &o.cfg.rtos_size);
		} else if (name == "--pool") {
			pair32(&o.cfg.pool_addr, &o.cfg.pool_size);
		} else if (name == "--pos-offset") {
			num32(&o.cfg.pos_offset);
		} else if (name == "--log-addr") {
			num32(&o.cfg.log_addr);
		} else if (name == "--align") {
			num32(&o.cfg.buffer_align);
		} else if (name == "--no-console") {
			flag();
			o.cfg.console = false;
		} else if (name == "--echo") {
			Node n = node_arg(name, value(), false);
			if (n == Node::anon)
				o.cfg.echo_anon = true;
			else if (n == Node::msg)
				o.cfg.echo_msg = true;
			else
				die("--echo: only anon and msg echo");
		} else if (name == "--send") {
			o.sends.push_back(parse_send(value()));
		} else if (name == "--log-text") {
			o.log_text = value();
			// Tells an empty text that was given from no text at all.
			o.log_text_set = true;
		} else if (name == "--log-file") {
			o.log_file = value();
		} else if (name == "--play") {
			o.play = value();
			// This scenario is played by the echo alone; start_play() makes no player for it.
			if (o.play == "anon-exercises") {
				o.cfg.echo_anon = true;
				o.cfg.console = false;
			} else if (o.play != "recv-loop-payload" &&
			           o.play != "recv-loop-descriptor") {
				die("--play: unknown scenario '%s'", o.play.c_str());
			}
		} else if (name == "--corrupt") {
			std::string v = value();
			auto f = split(v, ':');
			int nth = 1;
			// param:3 gives {true, 3} and payload alone {false, 1}; messages are numbered from 1,
			// so 0 is refused.
			if (f.size() > 2 || (f[0] != "payload" && f[0] != "param") ||
			    (f.size() == 2 && (!parse_int(f[1], &nth) || nth < 1)))
				die("--corrupt=%s: expected payload[:N] or param[:N]", v.c_str());
			o.corrupt.push_back({f[0] == "param", nth});
		} else if (name == "--fail-open") {
			// The one option that accepts mem.
			o.fail_open.push_back(node_arg(name, value(), true));
		} else if (name == "--fail-request") {
			std::string v = value();
			auto f = split(v, ':');
			uint32_t code;
			// Stays -1 when no count is given, which the help text calls always.
			int count = -1;
			if (f.size() > 2 || !parse_u32(f[0], &code) ||
			    (f.size() == 2 && !parse_int(f[1], &count)))
				die("--fail-request=%s: expected CODE[:COUNT]", v.c_str());
			o.fail_request.push_back({code, count});
		} else if (name == "--fail-write") {
			// msg alone gives -1 and -1; msg:0:3 gives result 0 and count 3.
			int result = -1, count = -1;
			Node n = node_and_ints(name, value(), {&result, &count},
			                       "NODE[:RESULT[:COUNT]]");
			o.fail_write.push_back({n, {result, count}});
		} else if (name == "--fail-wait") {
			// Unlike --fail-write, the count defaults to 1: msg gives one EIO, msg:4 one error 4.
			int err = EIO, count = 1;
			Node n =
			    node_and_ints(name, value(), {&err, &count}, "NODE[:ERRNO[:COUNT]]");
			o.fail_wait.push_back({n, {err, count}});
		} else if (name == "--fail-read") {
			int err = EIO;
			Node n = node_and_ints(name, value(), {&err}, "NODE[:ERRNO]");
			o.fail_read.push_back({n, err});
		} else if (name == "--no-buffers") {
			flag();
			o.no_buffers = true;
		} else if (name == "--trace") {
			o.trace = value();
		} else if (name == "--report") {
			o.report = value();
		} else if (name == "--quiet") {
			flag();
			o.quiet = true;
		} else if (name == "--strict") {
			flag();
			o.strict = true;
		} else if (name == "--preload") {
			o.preload = value();
		} else if (name == "--emulator") {
			o.emulator = value();
		} else {
			die("unknown option '%s'", a.c_str());
		}
	}
	if (i >= argc)
		die("no program to run");
	for (; i < argc; i++)
		o.program.push_back(argv[i]);
	// The null pointer ends the list the way the exec functions expect it, so program.size() is
	// one more than the number of words.
	o.program.push_back(nullptr);
	return o;
}

} // namespace ipcmsim::runner
