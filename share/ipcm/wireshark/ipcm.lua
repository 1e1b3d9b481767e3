-- SPDX-License-Identifier: MIT
--
-- Wireshark dissector for ipcm captures (pcapng written by
-- `ipcmctl record --format=pcapng`, `ipcm_sim --trace-format=pcapng` or
-- `ipcmctl convert`): one interface per node (anon, msg, core), each packet
-- the 8 descriptor bytes then the payload, the direction in the packet's
-- flags. Load it with `wireshark -X lua_script:ipcm.lua` or put it in a
-- Wireshark plugin folder; the link type (USER0, 147, by default) is the
-- preference ipcm.linktype.

local ipcm = Proto("ipcm", "IPCM inter-processor message")

local f = {
	node = ProtoField.string("ipcm.node", "Node"),
	direction = ProtoField.string("ipcm.direction", "Direction"),
	conv = ProtoField.string("ipcm.conv", "Conversation (node/port)"),
	port = ProtoField.uint8("ipcm.port", "Port", base.DEC),
	msg_id = ProtoField.uint8("ipcm.msg_id", "Message id", base.DEC),
	type = ProtoField.string("ipcm.type", "Type"),
	reserved = ProtoField.uint16("ipcm.reserved", "Reserved", base.HEX),
	param = ProtoField.uint32("ipcm.param", "Parameter", base.DEC_HEX),
	pos = ProtoField.uint32("ipcm.pos", "Pool position", base.HEX),
	len = ProtoField.uint16("ipcm.len", "Payload length", base.DEC),
	payload = ProtoField.bytes("ipcm.payload", "Payload"),
	text = ProtoField.string("ipcm.text", "Text"),
}
ipcm.fields = f

local e = {
	too_long = ProtoExpert.new("ipcm.too_long", "Payload longer than 4095 bytes",
		expert.group.MALFORMED, expert.severity.ERROR),
	len_differs = ProtoExpert.new("ipcm.len_differs",
		"Payload bytes differ from the descriptor's len",
		expert.group.MALFORMED, expert.severity.ERROR),
	param_payload = ProtoExpert.new("ipcm.param_payload", "Parameter message with a payload",
		expert.group.MALFORMED, expert.severity.ERROR),
	not_captured = ProtoExpert.new("ipcm.not_captured",
		"Payload not captured (it did not lie inside the pool)",
		expert.group.UNDECODED, expert.severity.WARN),
	short = ProtoExpert.new("ipcm.short", "Shorter than a descriptor's 8 bytes",
		expert.group.MALFORMED, expert.severity.ERROR),
}
ipcm.experts = { e.too_long, e.len_differs, e.param_payload, e.not_captured, e.short }

ipcm.prefs.linktype = Pref.uint("Link type", 147,
	"The pcapng link type of ipcm interfaces (147..162, LINKTYPE_USER0..15)")

local interface_name = Field.new("frame.interface_name")
local packet_direction = Field.new("frame.packet_flags_direction")

-- Printable ASCII, tab, newline and carriage return only: console lines
-- (port 2) and any other payload that reads as text.
local function is_text(s)
	return s:find("[^\t\n\r\32-\126]") == nil
end

-- A text on one line of the Info column, quoted, its backslashes, quotes,
-- tabs, newlines and carriage returns escaped as the runner's trace writes
-- them ("a bc\n").
local escapes = { ["\\"] = "\\\\", ['"'] = '\\"', ["\t"] = "\\t", ["\n"] = "\\n",
	["\r"] = "\\r" }
local function quoted(s)
	return '"' .. s:gsub('[\\"\t\n\r]', escapes) .. '"'
end

function ipcm.dissector(tvb, pinfo, tree)
	pinfo.cols.protocol = "IPCM"
	local t = tree:add(ipcm, tvb(), "IPCM")
	if tvb:captured_len() < 8 then
		t:add_proto_expert_info(e.short)
		return
	end
	local ifname = interface_name()
	local node = ifname and tostring(ifname.value) or "?"
	local dv = packet_direction()
	local d = dv and dv.value or 0
	local direction = d == 1 and "in" or (d == 2 and "out" or "?")
	t:add(f.node, node):set_generated()
	t:add(f.direction, direction):set_generated()

	local port = tvb(0, 1):uint()
	local b1 = tvb(1, 1):uint()
	local msg_id = b1 % 128
	local is_param = b1 >= 128
	local word = tvb(4, 4):le_uint()
	t:add(f.conv, node .. "/" .. port):set_generated()
	t:add(f.port, tvb(0, 1))
	t:add(f.msg_id, tvb(1, 1), msg_id)
	t:add(f.type, tvb(1, 1), is_param and "param" or "buffer")
	t:add_le(f.reserved, tvb(2, 2))

	local app, rtos = "app", "rtos (" .. node .. ")"
	if direction == "in" then
		pinfo.cols.src, pinfo.cols.dst = rtos, app
	else
		pinfo.cols.src, pinfo.cols.dst = app, rtos
	end

	local rest = tvb:captured_len() - 8
	local info
	if is_param then
		t:add_le(f.param, tvb(4, 4))
		info = string.format("%s %s port %d msg %d param %u", node, direction, port, msg_id, word)
		if rest > 0 or tvb:reported_len() > 8 then
			t:add_proto_expert_info(e.param_payload)
		end
	else
		local pos = word % 1048576
		local len = math.floor(word / 1048576)
		t:add(f.pos, tvb(4, 3), pos)
		t:add(f.len, tvb(6, 2), len)
		info = string.format("%s %s port %d msg %d buffer pos 0x%05x len %d", node, direction,
			port, msg_id, pos, len)
		local reported = tvb:reported_len() - 8
		if reported > 4095 then
			t:add_proto_expert_info(e.too_long)
		elseif reported ~= len then
			t:add_proto_expert_info(e.len_differs)
		end
		if rest > 0 then
			local p = tvb(8, rest)
			t:add(f.payload, p)
			local s = p:raw()
			if is_text(s) then
				t:add(f.text, p, s)
				info = info .. " " .. quoted(s)
			end
		elseif len > 0 then
			t:add_proto_expert_info(e.not_captured)
		else
			-- An empty payload is an empty text, as in the JSON capture.
			local p = tvb(8, 0)
			t:add(f.payload, p)
			t:add(f.text, p, "")
			info = info .. ' ""'
		end
	end
	pinfo.cols.info = info
end

local registered
local function register()
	local table = DissectorTable.get("wtap_encap")
	if registered then
		table:remove(registered, ipcm)
	end
	local lt = ipcm.prefs.linktype
	if lt < 147 or lt > 162 then
		lt = 147
	end
	registered = wtap_encaps.USER0 + (lt - 147)
	table:add(registered, ipcm)
end

function ipcm.prefs_changed()
	register()
end

register()
