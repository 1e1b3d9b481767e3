// SPDX-License-Identifier: MIT
//
// The dynamic symbol tables of the shared libraries hold their interface and
// nothing else: the operations the library documents (its C names, and the
// ipcm_ names that its public headers declare), read straight from the ELF
// file so that no tool of the build machine is needed.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T> bool read_at(const std::string &file, uint64_t offset, T *out)
{
	if (offset > file.size() || file.size() - offset < sizeof(T))
		return false;
	std::memcpy(out, file.data() + offset, sizeof(T));
	return true;
}

// The names that the dynamic symbol table defines with global or weak
// binding and default or protected visibility: what another module can
// link against.
template <typename Ehdr, typename Shdr, typename Sym>
bool exported(const std::string &file, std::set<std::string> *names)
{
	Ehdr eh;
	if (!read_at(file, 0, &eh) || eh.e_shentsize != sizeof(Shdr))
		return false;
	std::vector<Shdr> sections(eh.e_shnum);
	for (size_t i = 0; i < sections.size(); i++)
		if (!read_at(file, eh.e_shoff + i * sizeof(Shdr), &sections[i]))
			return false;
	for (const Shdr &sh : sections) {
		if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size())
			continue;
		const Shdr &strtab = sections[sh.sh_link];
		for (uint64_t at = 0; at + sizeof(Sym) <= sh.sh_size; at += sizeof(Sym)) {
			Sym sym;
			if (!read_at(file, sh.sh_offset + at, &sym))
				return false;
			const unsigned bind = sym.st_info >> 4;
			const unsigned vis = sym.st_other & 3u;
			if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
			    (vis != STV_DEFAULT && vis != STV_PROTECTED) ||
			    sym.st_name >= strtab.sh_size)
				continue;
			const char *name = file.data() + strtab.sh_offset + sym.st_name;
			names->insert(std::string(
			    name,
			    strnlen(name, static_cast<size_t>(strtab.sh_size - sym.st_name))));
		}
		return true;
	}
	return false;
}

std::set<std::string> exported_names(const std::string &path)
{
	const std::string file = read_file(path);
	std::set<std::string> names;
	bool ok = false;
	if (file.size() > EI_CLASS && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0) {
		if (file[EI_CLASS] == ELFCLASS64)
			ok = exported<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, &names);
		else if (file[EI_CLASS] == ELFCLASS32)
			ok = exported<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, &names);
	}
	EXPECT_TRUE(ok) << "no dynamic symbol table read from " << path;
	return names;
}

// The ipcm_ operations that a header declares, comments left out; a static
// inline function is the header's own and is not exported.
std::set<std::string> declared_ipcm_names(const std::string &path)
{
	std::string text = read_file(path);
	EXPECT_FALSE(text.empty()) << "cannot read " << path;
	text = std::regex_replace(text, std::regex(R"(/\*[^*]*\*+(?:[^/*][^*]*\*+)*/)"), " ");
	text = std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");
	std::set<std::string> names;
	const std::regex decl(R"(\b(ipcm_[A-Za-z0-9_]*)\s*\()");
	for (auto it = std::sregex_iterator(text.begin(), text.end(), decl);
	     it != std::sregex_iterator(); ++it)
		names.insert((*it)[1].str());
	const std::regex inline_def(
	    R"(\bstatic\s+inline\s+[A-Za-z_][A-Za-z0-9_\s\*]*?\b(ipcm_[A-Za-z0-9_]*)\s*\()");
	for (auto it = std::sregex_iterator(text.begin(), text.end(), inline_def);
	     it != std::sregex_iterator(); ++it)
		names.erase((*it)[1].str());
	return names;
}

// The library's operations by the names its channels give them.
const std::set<std::string> library_operations = {
    // Diagnostic log
    "ipcm_get_log_level", "ipcm_set_log_level", "ipcm_log_is_debug",
    // Port set-up and memory windows
    "ipcm_port_common_init", "ipcm_port_common_uninit", "pool_get_param", "rtos_get_param",
    "ipcm_get_user_addr", "ipcm_get_layout", "ipcm_pool_tail_16", "ipcm_pool_tail_12",
    "ipcm_pool_tail_8",
    // Buffer pool and descriptor
    "ipcm_get_buff_to_pos", "ipcm_release_buff_by_pos", "ipcm_get_buff", "ipcm_release_buff",
    "ipcm_inv_data", "ipcm_flush_data", "ipcm_data_packed", "ipcm_get_msg_data", "ipcm_pos_to_addr",
    "ipcm_common_send_msg", "ipcm_ctl_4c", "ipcm_ctl_4d", "port_get_msg_fn",
    // Anonymous channel and its receive thread
    "ipcm_anon_init", "ipcm_anon_uninit", "ipcm_anon_send_msg", "ipcm_anon_send_param",
    "ipcm_anon_register_handle", "ipcm_anon_get_user_addr", "_msg_anon_proc",
    // Message channel
    "ipcm_msg_init", "ipcm_msg_uninit", "ipcm_msg_write_msg", "ipcm_msg_read_msg",
    "ipcm_msg_read_data", "ipcm_msg_get_buff", "ipcm_msg_release_buff", "ipcm_msg_inv_data",
    "ipcm_msg_flush_data", "ipcm_msg_get_msg_data", "ipcm_msg_data_packed", "ipcm_msg_ctl_4c",
    "ipcm_msg_ctl_4d",
    // System channel
    "ipcm_sys_init", "ipcm_sys_uninit", "_ipcm_msg_sys_send_cmd", "ipcm_msg_sys_get_sysinfo",
    "ipcm_msg_sys_get_log", "ipcm_msg_sys_reserved0", "ipcm_msg_sys_reserved1"};

const std::set<std::string> exercise_routines = {"test_msg_init_loop",
                                                 "test_msg_get_buff_loop",
                                                 "test_get_buff",
                                                 "ipcm_test_common",
                                                 "test_send_msg",
                                                 "test_recv_msg_loop",
                                                 "get_timestamp",
                                                 "test_size_table",
                                                 "test_size_count",
                                                 "anon_test_init",
                                                 "anon_test_uninit",
                                                 "_anon_msg_process",
                                                 "anon_test_register_handle_hook",
                                                 "anon_test_send_msg",
                                                 "anon_test_send_param"};

std::vector<std::string> difference(const std::set<std::string> &a, const std::set<std::string> &b)
{
	std::vector<std::string> out;
	for (const std::string &n : a)
		if (!b.count(n))
			out.push_back(n);
	return out;
}

std::string joined(const std::vector<std::string> &names)
{
	std::string s;
	for (const std::string &n : names)
		s += "\n  " + n;
	return s;
}

void expect_exports(const std::string &library, const std::set<std::string> &want)
{
	const std::set<std::string> got = exported_names(library);
	EXPECT_TRUE(difference(got, want).empty())
	    << library << " exports names outside its interface (hide them, or declare them "
	    << "in the public header):" << joined(difference(got, want));
	EXPECT_TRUE(difference(want, got).empty())
	    << library << " does not export:" << joined(difference(want, got));
}

TEST(Symbols, LibraryExportsExactlyItsOperations)
{
	std::set<std::string> want = library_operations;
	for (const char *header : {IPCM_PUBLIC_HEADER, IPCM_VERSION_HEADER})
		for (const std::string &n : declared_ipcm_names(header))
			want.insert(n);
	// The additions are few and all ipcm_ names: version and log sink.
	for (const char *n : {"ipcm_version", "ipcm_set_log_sink", "ipcm_log_printf"})
		EXPECT_TRUE(want.count(n)) << n << " is not declared in the public header";
	expect_exports(IPCM_LIBRARY_FILE, want);
}

TEST(Symbols, ExerciseLibraryExportsExactlyItsRoutines)
{
	expect_exports(IPCM_EXERCISE_FILE, exercise_routines);
}

// The reader itself: it sees the names a module defines and not those it
// only uses. The simulator's preloaded interposer defines open; the library
// calls it.
TEST(Symbols, ReaderTellsDefinedFromUsedNames)
{
	const std::set<std::string> lib = exported_names(IPCM_LIBRARY_FILE);
	EXPECT_TRUE(lib.count("ipcm_msg_read_data"));
	EXPECT_FALSE(lib.count("open"));
#ifdef IPCM_PRELOAD_FILE
	EXPECT_TRUE(exported_names(IPCM_PRELOAD_FILE).count("open"));
#endif
}

} // namespace
