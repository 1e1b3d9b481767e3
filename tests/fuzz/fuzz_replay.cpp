// SPDX-License-Identifier: MIT
//
// Runs a fuzz target once on each file named on the command line, or on
// every file of each directory named: the seed corpus as a plain test, for
// builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace
{

int replay_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "cannot read %s\n", path.c_str());
		return 1;
	}
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
	                           std::istreambuf_iterator<char>());
	LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize && LLVMFuzzerInitialize(&argc, &argv) != 0)
		return 2;
	int failed = 0, inputs = 0;
	for (int i = 1; i < argc; i++) {
		struct stat st;
		if (stat(argv[i], &st) != 0) {
			std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
			return 2;
		}
		if (!S_ISDIR(st.st_mode)) {
			failed += replay_file(argv[i]);
			inputs++;
			continue;
		}
		DIR *d = opendir(argv[i]);
		while (dirent *e = d ? readdir(d) : nullptr) {
			if (e->d_name[0] == '.')
				continue;
			failed += replay_file(std::string(argv[i]) + "/" + e->d_name);
			inputs++;
		}
		if (d)
			closedir(d);
	}
	std::printf("%d inputs replayed\n", inputs);
	return failed != 0 || inputs == 0;
}
