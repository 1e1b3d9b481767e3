// SPDX-License-Identifier: MIT
//
// ipcm_sim: runs an unmodified program against the simulated driver and
// companion core.
//
//   ipcm_sim [options] -- PROGRAM [ARGS...]
//
// The simulator lives in this process; the program gets the preloaded
// interposer, which forwards its device calls over a control socket. The
// simulator's own output goes to standard error or to the named files,
// never to the program's standard output.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.hpp"
#include "ipcm_exercise.h"
#include "protocol.hpp"
#include "server.hpp"

using namespace ipcmsim;

namespace
{

constexpr int status_failed = 125; // the runner failed, or --strict found violations
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;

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

[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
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

bool parse_u32(const std::string &s, uint32_t *out)
{
	if (s.empty())
		return false;
	errno = 0;
	char *end;
	unsigned long long v = std::strtoull(s.c_str(), &end, 0);
	if (errno || *end || v > UINT32_MAX || s[0] == '-')
		return false;
	*out = uint32_t(v);
	return true;
}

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

std::vector<std::string> split(const std::string &s, char sep, size_t max_parts = SIZE_MAX)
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
	bool ok = f.size() <= ints.size() + 1;
	size_t i = 1;
	for (int *out : ints) {
		if (!ok || i >= f.size())
			break;
		ok = parse_int(f[i++], out);
	}
	if (!ok)
		die("%s=%s: expected %s", opt.c_str(), v.c_str(), form);
	return node_arg(opt, f[0], false);
}

struct Send {
	Node node;
	uint8_t port, msg_id;
	bool param;
	uint32_t value;
	std::vector<uint8_t> payload;
};

struct Options {
	Config cfg;
	std::vector<Node> fail_open;
	std::vector<std::pair<uint32_t, int>> fail_request;
	std::vector<std::pair<Node, std::pair<int, int>>> fail_write;
	std::vector<std::pair<Node, std::pair<int, int>>> fail_wait;
	std::vector<std::pair<Node, int>> fail_read;
	bool no_buffers = false;
	std::vector<Send> sends;
	std::string log_text;
	bool log_text_set = false;
	std::string trace, report, preload, emulator;
	bool quiet = false, strict = false;
	std::string play;
	std::vector<std::pair<bool, int>> corrupt;
	std::vector<char *> program;
};

Send parse_send(const std::string &v)
{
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

Options parse(int argc, char **argv)
{
	Options o;
	int i = 1;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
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
		if (a.size() < 2 || a[0] != '-') {
			// The program may also follow the options without "--".
			break;
		}
		std::string name = a, val;
		bool has_val = false;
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
			o.log_text_set = true;
		} else if (name == "--play") {
			o.play = value();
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
			if (f.size() > 2 || (f[0] != "payload" && f[0] != "param") ||
			    (f.size() == 2 && (!parse_int(f[1], &nth) || nth < 1)))
				die("--corrupt=%s: expected payload[:N] or param[:N]", v.c_str());
			o.corrupt.push_back({f[0] == "param", nth});
		} else if (name == "--fail-open") {
			o.fail_open.push_back(node_arg(name, value(), true));
		} else if (name == "--fail-request") {
			std::string v = value();
			auto f = split(v, ':');
			uint32_t code;
			int count = -1;
			if (f.size() > 2 || !parse_u32(f[0], &code) ||
			    (f.size() == 2 && !parse_int(f[1], &count)))
				die("--fail-request=%s: expected CODE[:COUNT]", v.c_str());
			o.fail_request.push_back({code, count});
		} else if (name == "--fail-write") {
			int result = -1, count = -1;
			Node n = node_and_ints(name, value(), {&result, &count},
			                       "NODE[:RESULT[:COUNT]]");
			o.fail_write.push_back({n, {result, count}});
		} else if (name == "--fail-wait") {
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
	o.program.push_back(nullptr);
	return o;
}

// ---------------------------------------------------------------------------
// Decoding descriptors for the trace and the report.

std::string quote_payload(const std::vector<uint8_t> &p)
{
	bool text = true;
	for (uint8_t c : p)
		if (c < 0x20 && c != '\n' && c != '\t' && c != '\r' && c != 0)
			text = false;
		else if (c >= 0x7f)
			text = false;
	std::string s;
	char buf[8];
	if (text) {
		s = "text \"";
		for (uint8_t c : p) {
			switch (c) {
			case '\n':
				s += "\\n";
				break;
			case '\t':
				s += "\\t";
				break;
			case '\r':
				s += "\\r";
				break;
			case 0:
				s += "\\0";
				break;
			case '"':
				s += "\\\"";
				break;
			case '\\':
				s += "\\\\";
				break;
			default:
				s += char(c);
			}
		}
		return s + "\"";
	}
	s = "hex ";
	for (uint8_t c : p) {
		std::snprintf(buf, sizeof buf, "%02x", c);
		s += buf;
	}
	return s;
}

std::string describe(const Descriptor &d, bool with_flush)
{
	char buf[160];
	if (d.is_param()) {
		std::snprintf(buf, sizeof buf, "%s %-9s port %u msg %u param 0x%08x (%u)",
		              d.to_rtos ? "app->rtos" : "rtos->app", node_name(d.node), d.port(),
		              d.msg_id(), d.word(), d.word());
		return buf;
	}
	std::snprintf(buf, sizeof buf, "%s %-9s port %u msg %u buffer pos 0x%05x len %u",
	              d.to_rtos ? "app->rtos" : "rtos->app", node_name(d.node), d.port(),
	              d.msg_id(), d.pos(), d.len());
	std::string s = buf;
	if (with_flush && d.to_rtos)
		s += d.flushed ? " flushed" : " NOT-FLUSHED";
	if (d.payload.size() == d.len())
		s += " " + quote_payload(d.payload);
	else
		s += " (payload outside the pool)";
	return s;
}

// ---------------------------------------------------------------------------
// The companion core's side of test_recv_msg_loop: feeds it and checks its
// replies to port 1.

class RecvLoopPlayer
{
public:
	RecvLoopPlayer(Engine &e, bool payload) : engine_(e), payload_(payload) {}

	void start()
	{
		if (payload_) {
			send_next();
			return;
		}
		for (unsigned n = 0; n < IPCM_EXERCISE_RECV_ANSWERS; n++)
			engine_.send_param(Node::msg, 1, uint8_t(n), 0x1000u + n);
	}

	void on_reply(const Descriptor &d)
	{
		if (d.node != Node::msg)
			return;
		std::lock_guard<std::mutex> l(mu_);
		unsigned n = replies_++;
		char what[200];
		bool ok;
		if (payload_) {
			bool zero = d.payload.size() == IPCM_EXERCISE_REPLY_LEN;
			for (size_t i = 9; zero && i < d.payload.size(); i++)
				zero = d.payload[i] == 0;
			ok = d.port() == 1 && !d.is_param() && d.msg_id() == (n & 0x7f) &&
			     d.len() == IPCM_EXERCISE_REPLY_LEN && zero &&
			     d.payload[8] == uint8_t(n);
			std::snprintf(what, sizeof what,
			              "reply %u: port %u msg %u %s len %u count byte %d (want port "
			              "1 msg %u buffer len %u "
			              "count byte %u)",
			              n, d.port(), d.msg_id(), d.is_param() ? "param" : "buffer",
			              d.len(), d.payload.size() > 8 ? d.payload[8] : -1, n & 0x7f,
			              IPCM_EXERCISE_REPLY_LEN, n & 0xff);
			send_next();
		} else {
			uint32_t want = IPCM_EXERCISE_REPLY_BASE + n;
			ok = d.port() == 1 && d.is_param() && d.msg_id() == ((n + 64) & 0x7f) &&
			     d.word() == want;
			std::snprintf(
			    what, sizeof what,
			    "reply %u: port %u msg %u %s 0x%08x (want port 1 msg %u param 0x%08x)",
			    n, d.port(), d.msg_id(), d.is_param() ? "param" : "buffer", d.word(),
			    (n + 64) & 0x7f, want);
		}
		if (ok)
			confirmed_++;
		else
			problems_.push_back(what);
	}

	void report(FILE *f, std::vector<std::string> &violations)
	{
		std::lock_guard<std::mutex> l(mu_);
		std::fprintf(f, "ipcm_sim: recv loop (%s mode): %u of %u replies confirmed\n",
		             payload_ ? "payload" : "descriptor", confirmed_,
		             IPCM_EXERCISE_RECV_ANSWERS);
		for (auto &p : problems_)
			violations.push_back("recv loop: " + p);
		if (replies_ != IPCM_EXERCISE_RECV_ANSWERS)
			violations.push_back("recv loop: " + std::to_string(replies_) +
			                     " replies, not " +
			                     std::to_string(IPCM_EXERCISE_RECV_ANSWERS));
	}

private:
	// One descriptor per reply keeps one waiting while a long payload is
	// handed out piece by piece; the lengths give exactly 20 pieces of
	// at most 128 bytes, the last descriptor a piece of its own.
	void send_next()
	{
		static const uint32_t lens[] = {300, 48,  129, 1,   128, 256, 0,
		                                100, 200, 64,  384, 17,  10};
		if (next_ >= sizeof lens / sizeof lens[0])
			return;
		uint32_t len = lens[next_];
		std::vector<uint8_t> p(len);
		for (uint32_t i = 0; i < len; i++)
			p[i] = uint8_t(next_ + i);
		if (engine_.send_buffer(Node::msg, 1, uint8_t(next_), p.data(), len) < 0)
			problems_.push_back("no pool buffer for payload " + std::to_string(next_));
		next_++;
	}

	Engine &engine_;
	bool payload_;
	std::mutex mu_;
	unsigned next_ = 0, replies_ = 0, confirmed_ = 0;
	std::vector<std::string> problems_;
};

// ---------------------------------------------------------------------------
// Running the program.

std::string self_dir()
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n <= 0)
		return ".";
	buf[n] = 0;
	std::string s = buf;
	size_t p = s.rfind('/');
	return p == std::string::npos ? "." : s.substr(0, p);
}

bool is_file(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_preload(const Options &o)
{
	if (!o.preload.empty())
		return o.preload;
	if (const char *e = std::getenv("IPCM_SIM_PRELOAD"))
		return e;
	const char *name = "libipcm_sim_preload.so";
	std::string dir = self_dir();
	for (std::string c :
	     {dir + "/" + name, dir + "/../" IPCM_SIM_LIBDIR "/" + name, dir + "/../lib/" + name})
		if (is_file(c))
			return c;
#ifdef IPCM_SIM_PRELOAD_INSTALLED
	if (is_file(IPCM_SIM_PRELOAD_INSTALLED))
		return IPCM_SIM_PRELOAD_INSTALLED;
#endif
	return dir + "/" + name;
}

// The program's path as execv needs it, or "" when not found.
std::string find_program(const char *prog)
{
	if (std::strchr(prog, '/'))
		return prog;
	const char *path = std::getenv("PATH");
	std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
	for (auto &dir : split(p, ':')) {
		std::string c = (dir.empty() ? "." : dir) + "/" + prog;
		if (access(c.c_str(), X_OK) == 0 && is_file(c))
			return c;
	}
	return "";
}

// qemu-user for an ARM program this machine cannot run by itself.
std::vector<std::string> emulator_for(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	unsigned char h[20] = {};
	ssize_t n = read(fd, h, sizeof h);
	close(fd);
	if (n < 20 || std::memcmp(h, ELFMAG, SELFMAG) != 0)
		return {};
	unsigned machine = h[18] | h[19] << 8;
	if (machine == EM_ARM)
		return {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf"};
	if (machine == EM_AARCH64)
		return {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};
	return {};
}

[[noreturn]] void exec_program(const Options &o, const std::string &preload, int ctl)
{
	std::string path = find_program(o.program[0]);
	if (path.empty()) {
		std::fprintf(stderr, "ipcm_sim: %s: command not found\n", o.program[0]);
		_exit(status_not_found);
	}
	std::string fd_text = std::to_string(ctl);
	setenv(wire::env_fd, fd_text.c_str(), 1);
	// A program built with AddressSanitizer would refuse a library
	// preloaded before its runtime.
	std::string asan = std::getenv("ASAN_OPTIONS") ?: "";
	if (asan.find("verify_asan_link_order") == std::string::npos)
		setenv(
		    "ASAN_OPTIONS",
		    (asan.empty() ? asan : asan + ":").append("verify_asan_link_order=0").c_str(),
		    1);

	std::string emu =
	    !o.emulator.empty() ? o.emulator : (std::getenv("IPCM_SIM_EMULATOR") ?: "");
	auto run_emulated = [&](std::vector<std::string> cmd) {
		std::vector<std::string> args = cmd;
		args.push_back("-E");
		args.push_back("LD_PRELOAD=" + preload);
		args.push_back(path);
		for (size_t k = 1; o.program[k]; k++)
			args.push_back(o.program[k]);
		std::vector<char *> av;
		for (auto &s : args)
			av.push_back(const_cast<char *>(s.c_str()));
		av.push_back(nullptr);
		std::string e = find_program(av[0]);
		execv(e.empty() ? av[0] : e.c_str(), av.data());
		std::fprintf(stderr, "ipcm_sim: %s: %s\n", av[0], std::strerror(errno));
		_exit(errno == ENOENT ? status_not_found : status_cannot_run);
	};
	if (!emu.empty()) {
		auto words = split(emu, ' ');
		std::vector<std::string> cmd;
		for (auto &w : words)
			if (!w.empty())
				cmd.push_back(w);
		run_emulated(cmd);
	}

	const char *old = std::getenv("LD_PRELOAD");
	std::string old_text = old ? old : "";
	std::string pre = preload;
	if (!old_text.empty())
		pre += ":" + old_text;
	setenv("LD_PRELOAD", pre.c_str(), 1);
	execv(path.c_str(), o.program.data());
	int err = errno;
	if (err == ENOEXEC || err == EINVAL) {
		auto cmd = emulator_for(path);
		if (!cmd.empty()) {
			// The interposer goes to the emulated program, not to qemu.
			if (old)
				setenv("LD_PRELOAD", old_text.c_str(), 1);
			else
				unsetenv("LD_PRELOAD");
			run_emulated(cmd);
		}
	}
	std::fprintf(stderr, "ipcm_sim: %s: %s\n", path.c_str(), std::strerror(err));
	_exit(err == ENOENT ? status_not_found : status_cannot_run);
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	std::string preload = find_preload(o);
	if (!is_file(preload))
		die("the interposer library %s is missing (see --preload)", preload.c_str());

	FILE *trace = nullptr;
	if (!o.trace.empty()) {
		trace = o.trace == "-" ? stderr : std::fopen(o.trace.c_str(), "w");
		if (!trace)
			die("--trace=%s: %s", o.trace.c_str(), std::strerror(errno));
	}
	FILE *report = stderr;
	if (!o.report.empty()) {
		report = std::fopen(o.report.c_str(), "w");
		if (!report)
			die("--report=%s: %s", o.report.c_str(), std::strerror(errno));
	}

	Engine engine(o.cfg);
	for (Node n : o.fail_open)
		engine.fail_open(n, ENOENT);
	for (auto &[code, count] : o.fail_request)
		engine.fail_request(code, count);
	for (auto &[n, rc] : o.fail_write)
		engine.fail_write(n, rc.first, rc.second);
	for (auto &[n, ec] : o.fail_wait)
		engine.fail_wait(n, ec.first, ec.second);
	for (auto &[n, e] : o.fail_read)
		engine.fail_next_read(n, e);
	if (o.no_buffers)
		engine.exhaust_pool(true);
	if (o.log_text_set)
		engine.write_log(o.log_text);
	engine.set_console_sink([](const std::string &line) {
		std::fprintf(stderr, "[rtos console] %s\n", line.c_str());
		std::fflush(stderr);
	});
	if (trace)
		engine.set_trace_sink([trace](const Descriptor &d) {
			std::fprintf(trace, "%s\n", describe(d, true).c_str());
			std::fflush(trace);
		});
	for (auto &[param, nth] : o.corrupt)
		engine.corrupt_echo(param, nth);
	std::unique_ptr<RecvLoopPlayer> player;
	if (o.play == "recv-loop-payload" || o.play == "recv-loop-descriptor") {
		player = std::make_unique<RecvLoopPlayer>(engine, o.play == "recv-loop-payload");
		engine.set_responder([p = player.get()](const Descriptor &d) { p->on_reply(d); });
		player->start();
	}
	for (auto &s : o.sends) {
		if (s.param) {
			engine.send_param(s.node, s.port, s.msg_id, s.value);
		} else if (engine.send_buffer(s.node, s.port, s.msg_id, s.payload.data(),
		                              uint32_t(s.payload.size())) < 0) {
			die("--send: the pool has no buffer for a %zu-byte payload",
			    s.payload.size());
		}
	}

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		die("socketpair: %s", std::strerror(errno));
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		die("fork: %s", std::strerror(errno));
	if (pid == 0) {
		close(sv[0]);
		fcntl(sv[1], F_SETFD, 0); // inherited by the program
		exec_program(o, preload, sv[1]);
	}
	close(sv[1]);
	// The terminal's signals reach the program; the report still follows.
	signal(SIGINT, SIG_IGN);
	signal(SIGQUIT, SIG_IGN);
	std::thread server([&] { serve(engine, sv[0]); });
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	server.join();

	int code;
	if (WIFEXITED(status)) {
		code = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		code = 128 + WTERMSIG(status);
		std::fprintf(report, "ipcm_sim: %s killed by signal %d (%s)\n", o.program[0],
		             WTERMSIG(status), strsignal(WTERMSIG(status)));
	} else {
		code = status_failed;
	}

	Accounts acc = engine.accounts();
	std::vector<std::string> violations = engine.exit_violations();
	if (player)
		player->report(report, violations);
	if (!o.quiet) {
		auto rx = engine.descriptors();
		size_t shown = 0;
		for (auto &d : rx) {
			if (!d.to_rtos)
				continue;
			if (++shown > 20)
				continue;
			std::fprintf(report, "ipcm_sim: received %s\n",
			             describe(d, true).c_str() + strlen("app->rtos "));
		}
		if (shown > 20)
			std::fprintf(report, "ipcm_sim: ... %zu descriptors received in all\n",
			             shown);
		std::fprintf(report,
		             "ipcm_sim: pool: %" PRIu64 " taken, %" PRIu64 " returned, %zu held\n",
		             acc.taken, acc.returned, acc.held.size());
	}
	for (auto &v : violations)
		std::fprintf(report, "ipcm_sim: violation: %s\n", v.c_str());
	if (!o.quiet && violations.empty())
		std::fprintf(report, "ipcm_sim: no violations\n");
	std::fflush(report);
	if (trace && trace != stderr)
		std::fclose(trace);
	if (o.strict && !violations.empty())
		return status_failed;
	return code;
}
