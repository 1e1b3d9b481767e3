// SPDX-License-Identifier: MIT
//
// ipcmctl send: one message to the companion core.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ipcmctl_channel.hpp"
#include "ipcmctl_commands.hpp"

namespace ipcmctl
{

namespace
{

// Builds one message from the command line, sends it and prints what was sent. Options, port,
// identifier and payload are all checked, and a payload file is read, before the device is opened,
// so a bad command line ends without touching it. The checks rely on usage_error() not returning:
// the code after them uses the parsed values as valid. From there the steps depend on each other:
// open the port, open the channel, send, then format the bytes the send handed back in `sent`.
const Command send_cmd = {
    "send",
    "send [--channel anon|msg] --port N --id M (--param V | --text STRING | --hex BYTES | "
    "--file PATH) [--json] [--quiet] [--log-level N]",
    "Sends one message: a parameter message (--param), or a buffer message whose\n"
    "payload is written into a pool buffer, flushed and sent by its position. A\n"
    "buffer the driver does not take is returned to the pool.\n"
    "\n"
    "  --channel anon|msg  the anonymous channel (default; ports 2..254) or the\n"
    "                      message channel (ports 0..255)\n"
    "  --port N            destination port\n"
    "  --id M              message identifier, 0..127\n"
    "  --param V           a parameter message with the 32-bit value V\n"
    "  --text STRING       a buffer message with the bytes of STRING\n"
    "  --hex BYTES         a buffer message with these bytes, as hex digits\n"
    "                      (\"68 69\", \"6869\" or \"68:69\")\n"
    "  --file PATH         a buffer message with the contents of PATH (- for\n"
    "                      standard input)\n"
    "A payload holds at most 4095 bytes.\n"};

// Reads up to one byte more than a payload can hold; -1 on an error.
int read_file(const std::string &path, std::vector<uint8_t> *out)
{
	int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// The extra byte tells a file that just fits from one that is too long. With a limit of 4095,
	// a 5000-byte file stops at 4096 bytes, which the size check in cmd_send() then refuses.
	uint8_t buf[IPCM_MSG_LEN_MAX + 1];
	size_t have = 0;
	// A read may give fewer bytes than asked, as pipes often do, so only a full buffer or a read
	// of 0 ends the loop.
	while (have < sizeof buf) {
		ssize_t n = read(fd, buf + have, sizeof buf - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// close() may change errno, and cmd_send() prints errno as the reason for the failure.
			int err = errno;
			if (fd)
				close(fd);
			errno = err;
			return -1;
		}
		if (n == 0)
			break;
		have += size_t(n);
	}
	if (fd)
		close(fd);
	out->assign(buf, buf + have);
	return 0;
}

} // namespace

int cmd_send(int argc, char **argv, int first, Common &common)
{
	std::string channel = "anon", port_text, id_text, param_text, text, hex_text, file;
	bool port_given = false, id_given = false, param = false, has_text = false, has_hex = false,
	     has_file = false;
	// The flags record that an option was given, which the strings cannot: --text with an empty
	// argument is a valid, empty payload.
	const OptionDef defs[] = {
	    {"--channel", &channel, nullptr},       {"--port", &port_text, nullptr, &port_given},
	    {"--id", &id_text, nullptr, &id_given}, {"--param", &param_text, nullptr, &param},
	    {"--text", &text, nullptr, &has_text},  {"--hex", &hex_text, nullptr, &has_hex},
	    {"--file", &file, nullptr, &has_file}};
	parse_command(send_cmd, argc, argv, first, common, defs, nullptr);

	Channel ch = parse_channel(send_cmd, channel);
	if (!port_given || !id_given)
		usage_error(send_cmd, "%s is missing", port_given ? "--id" : "--port");
	// The valid range depends on the channel, so the channel is parsed first.
	uint8_t port = parse_port(send_cmd, ch, port_text);
	uint32_t msg_id;
	if (!parse_uint(id_text, 127, &msg_id))
		usage_error(send_cmd, "--id: '%s' is not a message identifier (0..127)",
		            id_text.c_str());
	if (int(param) + int(has_text) + int(has_hex) + int(has_file) != 1)
		usage_error(send_cmd, "give exactly one of --param, --text, --hex and --file");
	uint32_t value = 0;
	std::vector<uint8_t> payload;
	if (param && !parse_word(param_text, &value))
		usage_error(send_cmd, "--param: '%s' is not a 32-bit number", param_text.c_str());
	if (has_text)
		payload.assign(text.begin(), text.end());
	if (has_hex && !parse_hex_bytes(hex_text, &payload))
		usage_error(send_cmd, "--hex: '%s' is not a row of hex bytes", hex_text.c_str());
	if (has_file && read_file(file, &payload) != 0) {
		report(send_cmd, "%s: %s", file.c_str(), std::strerror(errno));
		return status_failed;
	}
	if (payload.size() > IPCM_MSG_LEN_MAX)
		usage_error(send_cmd, "the payload is longer than %u bytes", IPCM_MSG_LEN_MAX);
	apply_common(common);

	Device dev(send_cmd);
	if (int st = dev.open_port())
		return st;
	if (int st = dev.open_channel(ch))
		return st;
	Bytes8 sent;
	// msg_id is at most 127 here, so the cast to uint8_t loses nothing.
	int st =
	    param ? dev.send_param(port, uint8_t(msg_id), value, &sent)
	          : dev.send_buffer(port, uint8_t(msg_id), payload.data(), payload.size(), &sent);
	if (st)
		return st;
	static const uint8_t none = 0; // an empty payload is still shown
	// A null pointer marks a parameter message. An empty vector's data() may be null too, so an
	// empty buffer message points at `none` instead.
	const uint8_t *shown = param ? nullptr : payload.empty() ? &none : payload.data();
	std::string line = common.json ? message_json("sent", -1, ch, sent, shown)
	                               : message_text("sent", -1, ch, sent, shown);
	// A failure here means the output could not be written; the message has already gone out.
	return emit(common, line) ? status_ok : status_failed;
}

} // namespace ipcmctl
