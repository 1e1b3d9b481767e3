// SPDX-License-Identifier: MIT
//
// Writing and reading pcapng blocks.
#include "capture/pcapng.hpp"

#include <cstring>

#include "capture/json.hpp"

namespace ipcmcap::pcapng
{

// Turns the parts of a capture into pcapng blocks and reads a whole pcapng file back into a
// Capture. For writing, Block gathers the fields in a byte vector and done() fills in the lengths;
// the three builders each return one block, to be placed in the order section, interfaces,
// packets. For reading, Reader::run checks the frame of each block, sets body_ and end_ around its
// contents and hands it to section(), interface() or packet(). The section fixes the byte order
// and the capture's start time, and interfaces are numbered as they appear, so packets depend on
// both having come first. The first failure ends the read.
const char *const nodes[3] = {"anon", "msg", "core"};

namespace
{

constexpr uint32_t type_section = 0x0a0d0d0a, type_interface = 1, type_packet = 6;
constexpr uint32_t byte_order_magic = 0x1a2b3c4d;
constexpr uint16_t opt_end = 0, opt_comment = 1;
constexpr uint16_t shb_userappl = 4;
constexpr uint16_t if_name = 2, if_tsresol = 9;
constexpr uint16_t epb_flags = 2;
// The direction is the low two bits of the flags word; the reader ignores the rest.
constexpr uint32_t flags_inbound = 1, flags_outbound = 2, flags_direction_mask = 3;

// A block built field by field in this machine's byte order (the section's
// byte-order magic says which), its total length set when finished.
class Block
{
public:
	explicit Block(uint32_t type)
	{
		u32(type);
		// Holds the place of the leading length, which done() writes at offset 4.
		u32(0);
	}
	Block &u16(uint16_t v) { return raw(&v, 2); }
	Block &u32(uint32_t v) { return raw(&v, 4); }
	Block &u64(uint64_t v) { return raw(&v, 8); }
	Block &raw(const void *p, size_t n)
	{
		auto *b = static_cast<const uint8_t *>(p);
		bytes_.insert(bytes_.end(), b, b + n);
		return *this;
	}
	Block &pad()
	{
		while (bytes_.size() % 4)
			bytes_.push_back(0);
		return *this;
	}
	Block &option(uint16_t code, const void *p, size_t n)
	{
		// The length recorded is the one before padding, so a reader can tell the value from the
		// zeros after it. A 1-byte value takes 4 + 1 + 3 = 8 bytes. n must fit in 16 bits.
		u16(code).u16(uint16_t(n)).raw(p, n);
		return pad();
	}
	Block &option(uint16_t code, const std::string &s)
	{
		return option(code, s.data(), s.size());
	}
	std::vector<uint8_t> done()
	{
		u16(opt_end).u16(0);
		// The added 4 is the trailing length itself, not yet appended. An interface block named
		// "anon" has 36 bytes here and a total of 40.
		uint32_t total = uint32_t(bytes_.size() + 4);
		u32(total);
		std::memcpy(bytes_.data() + 4, &total, 4);
		// The bytes are moved out, so a Block is finished once and not used again.
		return std::move(bytes_);
	}

private:
	std::vector<uint8_t> bytes_;
};

// What a packet's comment says beyond its bytes, time and flags.
std::string packet_comment(const Event &e)
{
	JsonLine j;
	// text() gives "{}" for an object without members; this flag lets the caller leave the comment
	// out instead.
	bool any = false;
	if (e.has_queued) {
		j.num("queued_us", e.queued_us);
		any = true;
	}
	// A negative value means that nothing is known about flushing, so both true and false are
	// written when it is known.
	if (e.flushed >= 0) {
		j.boolean("flushed", e.flushed != 0);
		any = true;
	}
	if (e.dropped) {
		j.boolean("dropped", true);
		any = true;
	}
	if (e.unread) {
		j.boolean("unread", true);
		any = true;
	}
	return any ? j.text() : std::string();
}

} // namespace

std::vector<uint8_t> section_block(const Header &h)
{
	Block b(type_section);
	// Version 1.0, then a section length of all ones, which pcapng defines as unspecified; blocks
	// can follow without their total size being known.
	b.u32(byte_order_magic).u16(1).u16(0).u64(~uint64_t(0));
	// This must stay the first comment of the block, since the reader takes the first one as the
	// capture's header.
	b.option(opt_comment, header_line(h));
	b.option(shb_userappl, h.tool);
	return b.done();
}

std::vector<uint8_t> interface_block(const std::string &node, unsigned linktype)
{
	Block b(type_interface);
	b.u16(uint16_t(linktype)).u16(0).u32(0);
	b.option(if_name, node);
	// The resolution is the negative power of ten: 6 means units of 10^-6 s.
	const uint8_t micro = 6;
	b.option(if_tsresol, &micro, 1);
	return b.done();
}

std::vector<uint8_t> packet_block(const Header &h, uint32_t interface, const Event &e)
{
	const Fields f = e.fields();
	// Without a start time the stamp is time_us alone, and packet() likewise subtracts 0.
	const uint64_t ts = uint64_t(h.has_start ? h.start_utc_us : 0) + e.time_us;
	const bool with_payload = !f.is_param && e.has_payload;
	const uint32_t captured = 8 + (with_payload ? uint32_t(e.payload.size()) : 0);
	// For a buffer message of len 2, captured and original are 10 and 10 with the payload, 8 and
	// 10 without it; a param message gives 8 and 8. The reader refuses other combinations, so a
	// payload must be exactly len bytes long.
	const uint32_t original = 8 + (f.is_param ? 0 : f.len());
	Block b(type_packet);
	// The high half of the time goes before the low half, whatever the byte order of the machine.
	b.u32(interface).u32(uint32_t(ts >> 32)).u32(uint32_t(ts)).u32(captured).u32(original);
	b.raw(e.bytes.data(), 8);
	if (with_payload)
		b.raw(e.payload.data(), e.payload.size());
	// Options start on a 4-byte boundary: 10 bytes of data are followed by 2 zeros.
	b.pad();
	const uint32_t flags = e.direction == Direction::in ? flags_inbound : flags_outbound;
	b.option(epb_flags, &flags, 4);
	std::string comment = packet_comment(e);
	if (!comment.empty())
		b.option(opt_comment, comment);
	return b.done();
}

namespace
{

// Reads the blocks of one capture, complaining about the block it is at.
class Reader
{
public:
	Reader(const std::vector<uint8_t> &b, std::string *error) : b_(b), error_(error) {}

	bool run(Capture *out)
	{
		size_t at = 0;
		bool have_section = false;
		while (at < b_.size()) {
			// Counted before any check, so messages number the blocks from 1.
			block_++;
			block_at_ = at;
			// Twelve bytes are the type and the two lengths. The check also covers the magic,
			// which is read at offset 8 before the block's length is known.
			if (b_.size() - at < 12)
				return fail("a block of " + std::to_string(b_.size() - at) +
				            " bytes, shorter than the 12 of an empty one");
			// Read without swapping because the byte order may not be known yet; the section type
			// has the same bytes forwards and backwards, so it is recognised either way.
			uint32_t type = raw32(at);
			if (type == type_section) {
				if (have_section)
					return fail("a second section; one capture holds one");
				// The magic has to be settled before the length below is read, since u32() relies
				// on swap_.
				uint32_t magic = raw32(at + 8);
				if (magic == byte_order_magic)
					swap_ = false;
				else if (magic == swap32(byte_order_magic))
					swap_ = true;
				else
					return fail(
					    "a section whose byte-order magic is not 0x1a2b3c4d");
			} else if (!have_section) {
				return fail("not a pcapng file: it does not begin with a section "
				            "header block");
			}
			uint32_t len = u32(at + 4);
			// Comparing with the bytes left avoids a sum that could overflow. The minimum of 12
			// keeps end_ from falling below body_ and makes the loop advance.
			if (len < 12 || len % 4 || len > b_.size() - at)
				return fail("block length " + std::to_string(len) +
				            (len > b_.size() - at ? " runs past the end of the file"
				                                  : " is not a multiple of 4 of at "
				                                    "least 12"));
			if (u32(at + len - 4) != len)
				return fail("its trailing length " +
				            std::to_string(u32(at + len - 4)) +
				            " differs from its leading one " + std::to_string(len));
			body_ = at + 8;
			// end_ is where the trailing length starts, so body_ to end_ holds only fields and
			// options, and nothing at all in a block of 12 bytes.
			end_ = at + len - 4;
			bool ok = true;
			if (type == type_section) {
				ok = section(out);
				have_section = ok;
			} else if (type == type_interface) {
				ok = interface();
			} else if (type == type_packet) {
				ok = packet(out);
			}
			// Other blocks (name resolution, statistics, ...) hold nothing
			// of a capture's.
			if (!ok)
				return false;
			at += len;
		}
		// Reached only for an input of no bytes, as a first block that is not a section has
		// already failed.
		if (!have_section)
			return fail("empty: no section header block");
		return true;
	}

private:
	bool fail(const std::string &what)
	{
		char where[64];
		std::snprintf(where, sizeof where, "block %zu at offset %zu (0x%zx): ", block_,
		              block_at_, block_at_);
		*error_ = where + what;
		return false;
	}
	static uint32_t swap32(uint32_t v)
	{
		// Reverses the four bytes: 0x1a2b3c4d becomes 0x4d3c2b1a.
		return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
	}
	uint32_t raw32(size_t at) const
	{
		uint32_t v;
		// Copied rather than read through a cast pointer, which would need suitable alignment. The
		// caller must have checked that 4 bytes are there.
		std::memcpy(&v, b_.data() + at, 4);
		return v;
	}
	uint32_t u32(size_t at) const { return swap_ ? swap32(raw32(at)) : raw32(at); }
	uint16_t u16(size_t at) const
	{
		uint16_t v;
		std::memcpy(&v, b_.data() + at, 2);
		return swap_ ? uint16_t((v >> 8) | (v << 8)) : v;
	}

	// Calls fn(code, offset, length) for each option from `at` to the
	// block's end.
	template <class Fn> bool options(size_t at, Fn fn)
	{
		// The list may end with opt_end or simply at the end of the block.
		while (at + 4 <= end_) {
			uint16_t code = u16(at), len = u16(at + 2);
			if (code == opt_end)
				return true;
			// Widened first, so that a length of 65535 rounds up to 65536 instead of wrapping to 0
			// in 16 bits.
			size_t padded = (size_t(len) + 3) & ~size_t(3);
			if (padded > end_ - at - 4)
				return fail("option " + std::to_string(code) + " of " +
				            std::to_string(len) +
				            " bytes runs past the block's end");
			// A callback that returns false has already called fail(), so its message is passed on
			// untouched.
			if (!fn(code, at + 4, size_t(len)))
				return false;
			at += 4 + padded;
		}
		return true;
	}
	std::string text(size_t at, size_t n) const
	{
		return std::string(reinterpret_cast<const char *>(b_.data() + at), n);
	}

	bool section(Capture *out)
	{
		// The fixed fields are the magic (4 bytes), the two version numbers (2 each) and the
		// section length (8), which is not used.
		if (end_ - body_ < 16)
			return fail("a section header block too short for its fields");
		if (u16(body_ + 4) != 1)
			return fail("pcapng major version " + std::to_string(u16(body_ + 4)) +
			            ", not 1");
		bool have_header = false;
		bool ok = options(body_ + 16, [&](uint16_t code, size_t at, size_t n) {
			// Only the first comment is tried as the header; later ones are skipped, whatever they
			// hold.
			if (code != opt_comment || have_header)
				return true;
			JsonObject o;
			std::string why;
			if (!parse_object(text(at, n), &o, &why) ||
			    !parse_header(o, &out->header, &why))
				return fail("its comment is not an ipcm capture header: " + why);
			have_header = true;
			return true;
		});
		if (ok && !have_header)
			return fail(
			    "not an ipcm capture: the section header has no comment holding "
			    "the capture's header");
		return ok;
	}

	bool interface()
	{
		if (end_ - body_ < 8)
			return fail("an interface block too short for its fields");
		// The defaults stand for options that are absent: microseconds for the resolution, and an
		// empty name that the check below refuses.
		Interface i;
		i.linktype = u16(body_);
		if (i.linktype < linktype_user0 || i.linktype > linktype_user15)
			return fail("interface " + std::to_string(interfaces_.size()) +
			            " has link type " + std::to_string(i.linktype) +
			            ", not one of the user range 147..162 that ipcm captures use");
		bool ok = options(body_ + 8, [&](uint16_t code, size_t at, size_t n) {
			if (code == if_name)
				i.node = text(at, n);
			else if (code == if_tsresol && n >= 1)
				i.tsresol = b_[at];
			return true;
		});
		if (!ok)
			return false;
		if (i.node != "anon" && i.node != "msg" && i.node != "core")
			return fail("interface " + std::to_string(interfaces_.size()) +
			            " is named \"" + i.node +
			            "\", not \"anon\", \"msg\" or \"core\"");
		// In pcapng the high bit marks a power of two instead of a power of ten, which the
		// conversion in packet() does not handle.
		if (i.tsresol & 0x80 || i.tsresol > 9)
			return fail("interface " + std::to_string(interfaces_.size()) +
			            " has a time resolution other than 10^-0..10^-9 s");
		// The position in this vector is the interface number that packets refer to, starting at
		// 0.
		interfaces_.push_back(i);
		return true;
	}

	bool packet(Capture *out)
	{
		if (end_ - body_ < 20)
			return fail("a packet block too short for its fields");
		uint32_t id = u32(body_);
		if (id >= interfaces_.size())
			return fail("a packet of interface " + std::to_string(id) + ", of which " +
			            std::to_string(interfaces_.size()) + " are described");
		const Interface &i = interfaces_[id];
		uint64_t ts = (uint64_t(u32(body_ + 4)) << 32) | u32(body_ + 8);
		// To microseconds.
		for (unsigned r = i.tsresol; r > 6; r--)
			ts /= 10;
		// At most one of the two loops runs. With resolution 9 the time is divided by 1000 and
		// loses its last three digits; with resolution 3 a time of 5 becomes 5000.
		for (unsigned r = i.tsresol; r < 6; r++)
			ts *= 10;
		uint32_t captured = u32(body_ + 12), original = u32(body_ + 16);
		size_t data = body_ + 20;
		size_t padded = (size_t(captured) + 3) & ~size_t(3);
		// Has to come before the bytes are copied, and it also keeps the start of the options
		// within the block.
		if (padded > end_ - data)
			return fail("its " + std::to_string(captured) +
			            " captured bytes run past the block's end");
		if (captured < 8)
			return fail("a packet of " + std::to_string(captured) +
			            " bytes, shorter than a descriptor's 8");
		Event e;
		e.node = i.node;
		std::memcpy(e.bytes.data(), b_.data() + data, 8);
		const Fields f = e.fields();
		const uint32_t want = 8 + (f.is_param ? 0 : f.len());
		if (original != want)
			return fail("original length " + std::to_string(original) +
			            " but the descriptor says " + std::to_string(want));
		// Either the descriptor alone or the whole payload is accepted, nothing between.
		if (captured != 8 && captured != original)
			return fail("a payload cut short: " + std::to_string(captured - 8) +
			            " of " + std::to_string(original - 8) + " bytes");
		// A buffer message of len 0 has 8 bytes both ways, so it reads as having a payload, an
		// empty one.
		if (!f.is_param && captured == original) {
			e.has_payload = true;
			e.payload.assign(b_.data() + data + 8, b_.data() + data + captured);
		}
		bool have_flags = false;
		std::string note;
		bool ok = options(data + padded, [&](uint16_t code, size_t at, size_t n) {
			// Flags of another size are passed over, and the packet then fails for having no
			// direction.
			if (code == epb_flags && n == 4) {
				uint32_t d = u32(at) & flags_direction_mask;
				if (d != flags_inbound && d != flags_outbound)
					return fail(
					    "its flags give no direction (inbound or outbound)");
				e.direction = d == flags_inbound ? Direction::in : Direction::out;
				have_flags = true;
			} else if (code == opt_comment && note.empty()) {
				// Only kept here: options may come in any order, and the comment is parsed once
				// direction and time_us are set.
				note = text(at, n);
			}
			return true;
		});
		if (!ok)
			return false;
		if (!have_flags)
			return fail("a packet without flags: its direction is not known");

		const uint64_t start =
		    uint64_t(out->header.has_start ? out->header.start_utc_us : 0);
		// Checked before the subtraction, which is unsigned and would wrap to a huge time.
		if (ts < start)
			return fail("a packet timed before the capture's start");
		e.time_us = ts - start;
		if (e.time_us > time_us_max)
			return fail("a packet timed more than 10^15 us after the capture's start");
		// Equal times are allowed. The order is held across the interfaces together, not for each
		// one alone.
		if (e.time_us < last_time_)
			return fail("a packet timed before the one before it");
		last_time_ = e.time_us;
		if (!note.empty() && !comment(note, &e))
			return false;
		// The block number takes the place of a line number: after a section and three interfaces
		// the first packet has 5.
		e.line = block_;
		out->events.push_back(std::move(e));
		return true;
	}

	bool comment(const std::string &s, Event *e)
	{
		JsonObject o;
		std::string why;
		if (!parse_object(s, &o, &why))
			return fail("its comment is not a JSON object: " + why);
		if (!parse_extras(o, e, &why))
			return fail("its comment: " + why);
		return true;
	}

	struct Interface {
		unsigned linktype = 0;
		std::string node;
		unsigned tsresol = 6;
	};
	const std::vector<uint8_t> &b_;
	std::string *error_;
	bool swap_ = false;
	size_t block_ = 0, block_at_ = 0, body_ = 0, end_ = 0;
	std::vector<Interface> interfaces_;
	uint64_t last_time_ = 0;
};

} // namespace

bool read(const std::vector<uint8_t> &bytes, Capture *out, std::string *error)
{
	*out = Capture{};
	// After a failure, out can still hold the header and the events of the blocks before the bad
	// one.
	return Reader(bytes, error).run(out);
}

} // namespace ipcmcap::pcapng
