// SPDX-License-Identifier: MIT
//
// The device nodes the simulator serves: one row each, with the node's
// path, its name (as in traces and reports), its short name (as the
// runner's options take it) and what it serves. The engine, the
// interposer, the runner's options and its usage text all read this table.
#ifndef IPCMSIM_NODES_HPP
#define IPCMSIM_NODES_HPP

#include <cstdint>
#include <string_view>

namespace ipcmsim
{

// X(node, path, name, short name, what it serves); at most seven rows.
#define IPCMSIM_NODES(X)                                                                           \
	X(core, "/dev/ipcm_core", "ipcm_core", "core", "port core: pool requests, cache requests") \
	X(msg, "/dev/ipcm", "ipcm", "msg", "message channel descriptors")                          \
	X(sys, "/dev/ipcm_sys", "ipcm_sys", "sys", "system information and log requests")          \
	X(anon, "/dev/ipcm_anon", "ipcm_anon", "anon", "anonymous channel descriptors")            \
	X(mem, "/dev/mem", "mem", "mem", "the companion core's memory window")

enum class Node : uint8_t {
#define IPCMSIM_NODE_KIND(node, ...) node,
	IPCMSIM_NODES(IPCMSIM_NODE_KIND)
#undef IPCMSIM_NODE_KIND
};

struct NodeInfo {
	Node node;
	const char *path;       // "/dev/ipcm_core"
	const char *name;       // "ipcm_core"
	const char *short_name; // "core"
	const char *serves;
};

inline constexpr NodeInfo node_table[] = {
#define IPCMSIM_NODE_ROW(node, path, name, short_name, serves)                                     \
	{Node::node, path, name, short_name, serves},
    IPCMSIM_NODES(IPCMSIM_NODE_ROW)
#undef IPCMSIM_NODE_ROW
};

inline constexpr int node_count = sizeof node_table / sizeof node_table[0];

inline constexpr const NodeInfo &node_info(Node n)
{
	return node_table[static_cast<int>(n)];
}

// "ipcm_core", "ipcm", "ipcm_sys", "ipcm_anon", "mem".
inline constexpr const char *node_name(Node n)
{
	return node_info(n).name;
}

inline constexpr const char *node_path(Node n)
{
	return node_info(n).path;
}

// The nodes that carry descriptors between the program and the companion
// core (read, written and waited on); the others take requests only.
inline constexpr bool carries_descriptors(Node n)
{
	return n == Node::msg || n == Node::anon;
}

// What an accepted 8-byte write of a descriptor on such a node returns.
inline constexpr int accepted_write_result(Node n)
{
	return n == Node::anon ? 0 : 8;
}

// Index of the node of a device path ("/dev/ipcm_anon" ...), or -1 for any
// other path (or none).
inline int node_of_path(const char *path)
{
	if (!path)
		return -1;
	for (const NodeInfo &i : node_table)
		if (std::string_view(path) == i.path)
			return static_cast<int>(i.node);
	return -1;
}

// Index of the node named by its short name, its name or its path, or -1.
inline int node_of_word(std::string_view word)
{
	for (const NodeInfo &i : node_table)
		if (word == i.short_name || word == i.name || word == i.path)
			return static_cast<int>(i.node);
	return -1;
}

} // namespace ipcmsim

#endif // IPCMSIM_NODES_HPP
