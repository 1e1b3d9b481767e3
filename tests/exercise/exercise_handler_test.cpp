// SPDX-License-Identifier: MIT
//
// The validating handler of the anonymous exercises, called directly with
// good and corrupted messages, and the exercise hook in front of it.
//
// A hook cannot be removed once installed. Under ctest every test runs in a
// process of its own, so the pattern cases run without a hook; run in one
// process after a hook test, they run behind a hook that returns 0, which
// validates exactly as without a hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ipcm.h"
#include "ipcm_exercise.h"
#include "log_lines.hpp"

namespace
{

using ipcmtest::count_lines;
using ipcmtest::count_prefix;
using ipcmtest::LogCapture;

// The byte that fills a correct payload of msg_id 5, which most of the buffer cases use.
constexpr uint8_t kFill5 = 5 + IPCM_EXERCISE_FILL_ADDEND;

// What test_hook returns: 0 lets validation go on, 1 ends the handling there.
std::atomic<int> hook_result{0};
// Set by the Hook fixture and never cleared, because an installed hook stays for the life of the
// process.
bool hook_installed = false;
// Declared ahead of its definition because the Validation test has to register it again.
int test_hook(uintptr_t user, const AnonMsg *m);

std::string hex(unsigned long v)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%lx", v);
	return buf;
}

// One message handed to the handler: a payload of its own, or a parameter.
struct Case {
	const char *name;
	uint8_t port_id;
	uint8_t msg_id;
	// 0 for a buffer message, which uses payload, and 1 for a parameter message, which uses param.
	uint8_t data_type;
	std::vector<uint8_t> payload; // buffer messages
	uint32_t param;               // parameter messages
	// The handler's return value when no hook is installed or the hook returns 0.
	int result;
	std::vector<std::string> errs; // expected err messages, in order
};

// Lets googletest name the case in its output instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

std::vector<uint8_t> fill5(size_t n)
{
	return std::vector<uint8_t>(n, kFill5);
}

// Works on its own copy, so calls can be nested to change several bytes. i must lie within the
// vector; it is not checked.
std::vector<uint8_t> with(std::vector<uint8_t> v, size_t i, uint8_t b)
{
	v[i] = b;
	return v;
}

std::string byte_err(int i, unsigned got, unsigned expect)
{
	char buf[128];
	std::snprintf(buf, sizeof(buf),
	              "======anon recv data fail, data_type(0), data[%d](%x), except(%x)", i, got,
	              expect);
	return buf;
}

// hex() writes lower-case digits without a prefix, which for 32-bit values is the same text as %x.
std::string param_err(uint32_t got, uint32_t expect)
{
	return "======anon recv data fail, data_type(1), data(" + hex(got) + ") except(" +
	       hex(expect) + ")";
}

const uint32_t kBase = IPCM_EXERCISE_PATTERN_BASE;

// The order is part of the contract: other tests take entry 0 as a good buffer and entry 1 as one
// with a single wrong byte. Put new cases after these two.
std::vector<Case> validation_cases()
{
	// A parameter must equal the base plus port plus msg_id: port 17 and msg_id 9 give 26. The
	// same value sent to port 2 fails, since 2 + 9 calls for 11. A buffer depends on msg_id alone,
	// every wrong byte gets its own err line, and an empty payload has nothing to fail.
	return {
	    {"good buffer", 2, 5, 0, fill5(10), 0, 0, {}},
	    {"byte 3 changed",
	     2,
	     5,
	     0,
	     with(fill5(10), 3, 0x99),
	     0,
	     -1,
	     {byte_err(3, 0x99, kFill5)}},
	    {"bytes 3 and 7 changed",
	     2,
	     5,
	     0,
	     with(with(fill5(10), 3, 0), 7, 0xff),
	     0,
	     -1,
	     {byte_err(3, 0, kFill5), byte_err(7, 0xff, kFill5)}},
	    {"last byte changed",
	     2,
	     5,
	     0,
	     with(fill5(1024), 1023, 1),
	     0,
	     -1,
	     {byte_err(1023, 1, kFill5)}},
	    {"empty payload", 2, 5, 0, {}, 0, 0, {}},
	    {"msg_id 127 buffer", 254, 127, 0, std::vector<uint8_t>(32, 127 + 0x20), 0, 0, {}},
	    {"port does not enter the buffer pattern", 200, 5, 0, fill5(4), 0, 0, {}},
	    {"good param", 17, 9, 1, {}, kBase + 26, 0, {}},
	    {"param wrong", 17, 9, 1, {}, kBase + 27, -1, {param_err(kBase + 27, kBase + 26)}},
	    {"param of another port",
	     2,
	     9,
	     1,
	     {},
	     kBase + 26,
	     -1,
	     {param_err(kBase + 26, kBase + 11)}},
	    {"last param of the sweep", 242, 126, 1, {}, kBase + 368, 0, {}},
	    {"param zero", 2, 0, 1, {}, 0, -1, {param_err(0, kBase + 2)}},
	};
}

// The message only points into c.payload, so c has to outlive every read through it. Tests that
// let the handler read the payload therefore keep the Case in a variable or use the test
// parameter.
AnonMsg make_msg(const Case &c)
{
	AnonMsg m{};
	m.port_id = c.port_id;
	// The masks keep the values within 7 bits and 1 bit; 127 is thus the largest msg_id a case can
	// use.
	m.msg_id = c.msg_id & 0x7f;
	m.data_type = c.data_type & 1;
	if (c.data_type == 0) {
		m.data = reinterpret_cast<uintptr_t>(c.payload.data());
		m.len = static_cast<uint32_t>(c.payload.size());
	} else {
		m.data = c.param;
		// The size of the 32-bit parameter, which the handler prints as len.
		m.len = 4;
	}
	return m;
}

// For a buffer message data is an address, so the line must be built from the very message that
// was handled, not from a second one made from the same case.
std::string info_line_msg(const AnonMsg &m)
{
	char buf[160];
	std::snprintf(buf, sizeof(buf),
	              "anon recv port_id(%u) msg_id(%u) data_type(%u) data(%lx) len(%u)",
	              unsigned(m.port_id), unsigned(m.msg_id), unsigned(m.data_type),
	              static_cast<unsigned long>(m.data), m.len);
	return buf;
}

// Checks the handler's lines for a validated message: one info line, then
// the expected err lines in order.
void expect_validated(const std::string &out, const AnonMsg &m, const Case &c)
{
	std::vector<std::string> lines = ipcmtest::split_lines(out);
	// The exact count rules out extra lines, and as an ASSERT it returns before the loop below
	// could index past the end.
	ASSERT_EQ(lines.size(), 1 + c.errs.size()) << out;
	EXPECT_TRUE(ipcmtest::line_matches(lines[0], "info", "_anon_msg_process", info_line_msg(m)))
	    << lines[0];
	for (size_t i = 0; i < c.errs.size(); i++)
		EXPECT_TRUE(
		    ipcmtest::line_matches(lines[1 + i], "err", "_anon_msg_process", c.errs[i]))
		    << lines[1 + i] << "\nexpected " << c.errs[i];
}

class Validation : public testing::TestWithParam<Case>
{
};

TEST_P(Validation, FollowsThePattern)
{
	hook_result = 0;
	// Earlier hook tests in the same process may have left a hook that returns 1, which would end
	// the handling before any validation.
	if (hook_installed) {
		// Put back the hook that validates as without one.
		ASSERT_EQ(anon_test_register_handle_hook(test_hook, 0), 0);
	}
	const Case &c = GetParam();
	AnonMsg m = make_msg(c);
	LogCapture log;
	log.start();
	int r = _anon_msg_process(IPCM_EXERCISE_REG_MAGIC, &m);
	std::string out = log.stop();
	EXPECT_EQ(r, c.result);
	expect_validated(out, m, c);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Validation, testing::ValuesIn(validation_cases()),
                         [](const auto &info) {
	                         // Test names allow no spaces, so "byte 3 changed" becomes
	                         // byte_3_changed.
	                         std::string n = info.param.name;
	                         for (char &ch : n)
		                         if (!isalnum(static_cast<unsigned char>(ch)))
			                         ch = '_';
	                         return n;
                         });

TEST(ValidationCalls, WrongRegistrationValueIsRefused)
{
	AnonMsg m = make_msg(validation_cases()[0]);
	// Zero, a near miss and all bits set: only the exact value may pass.
	for (uintptr_t bad :
	     {uintptr_t(0), uintptr_t(IPCM_EXERCISE_REG_MAGIC + 1), ~uintptr_t(0)}) {
		LogCapture log;
		log.start();
		EXPECT_EQ(_anon_msg_process(bad, &m), -1);
		std::string out = log.stop();
		EXPECT_EQ(count_lines(out, "err", "_anon_msg_process",
		                      "======anon test fail, reg handle magic err."),
		          1);
		// The err line must be the only one; an info line would mean that the handler had gone on
		// to the message.
		EXPECT_EQ(ipcmtest::split_lines(out).size(), 1u) << out;
	}
}

TEST(ValidationCalls, NullMessageIsRefused)
{
	LogCapture log;
	log.start();
	// The registration value is right here, so the call gets as far as the null check.
	EXPECT_EQ(_anon_msg_process(IPCM_EXERCISE_REG_MAGIC, nullptr), -1);
	std::string out = log.stop();
	EXPECT_EQ(count_lines(out, "err", "_anon_msg_process",
	                      "======anon test fail, handle data is null."),
	          1);
	EXPECT_EQ(ipcmtest::split_lines(out).size(), 1u) << out;
}

TEST(ValidationCalls, InfoLineHiddenBelowInfoLevel)
{
	Case c = validation_cases()[1]; // byte 3 changed
	AnonMsg m = make_msg(c);
	// Level 1 keeps err lines and hides info lines. The level holds for the whole process, so it
	// is put back to 3 for the tests that expect the info line.
	ipcm_set_log_level(1);
	LogCapture log;
	log.start();
	int r = _anon_msg_process(IPCM_EXERCISE_REG_MAGIC, &m);
	std::string out = log.stop();
	ipcm_set_log_level(3);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(count_prefix(out, "<info>"), 0);
	EXPECT_EQ(count_prefix(out, "<err>[_anon_msg_process:"), 1) << out;
}

// ---- The hook ----

std::atomic<int> hook_calls{0};
std::atomic<uintptr_t> hook_seen_user{0};
std::atomic<const AnonMsg *> hook_seen_msg{nullptr};

// Records what it was given, so that a test can tell whether, with which user data and for which
// message it was called.
int test_hook(uintptr_t user, const AnonMsg *m)
{
	hook_calls++;
	hook_seen_user = user;
	hook_seen_msg = m;
	return hook_result.load();
}

class Hook : public testing::Test
{
protected:
	// Each test starts with test_hook installed, user data 0x1234 and the counter at 0. A hook
	// left by the test before is replaced here.
	void SetUp() override
	{
		ASSERT_EQ(anon_test_register_handle_hook(test_hook, 0x1234), 0);
		hook_installed = true;
		hook_calls = 0;
		hook_result = 0;
	}
};

// One hook result combined with a good or a bad message, and what the handler must make of the
// two.
struct HookCase {
	int hook;
	bool good;
	int result;
	bool validated; // info line and pattern test run
};

class HookResults : public Hook, public testing::WithParamInterface<HookCase>
{
};

TEST_P(HookResults, DecideWhatTheHandlerDoes)
{
	const HookCase &hc = GetParam();
	Case c = validation_cases()[hc.good ? 0 : 1];
	AnonMsg m = make_msg(c);
	// Set here because SetUp has just put it back to 0.
	hook_result = hc.hook;

	LogCapture log;
	log.start();
	int r = _anon_msg_process(IPCM_EXERCISE_REG_MAGIC, &m);
	std::string out = log.stop();

	EXPECT_EQ(r, hc.result);
	EXPECT_EQ(hook_calls.load(), 1);
	EXPECT_EQ(hook_seen_user.load(), 0x1234u) << "the hook gets its own user data";
	EXPECT_EQ(hook_seen_msg.load(), &m);
	// When the hook returns 1 the handler returns 0 without logging anything, even for a message
	// that breaks the pattern.
	if (hc.validated)
		expect_validated(out, m, c);
	else
		EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Results, HookResults,
                         testing::Values(HookCase{1, true, 0, false},   // taken over
                                         HookCase{1, false, 0, false},  // not even tested
                                         HookCase{0, true, 0, true},    // as without a hook
                                         HookCase{0, false, -1, true},  //
                                         HookCase{7, true, 7, true},    // the hook's result
                                         HookCase{7, false, -1, true},  // a failure wins
                                         HookCase{-5, true, -5, true}), //
                         [](const auto &info) {
	                         // A minus sign is not allowed in a test name, so -5 with a good
	                         // message becomes hook_minus5_good.
	                         int h = info.param.hook;
	                         return (h < 0 ? "hook_minus" : "hook") +
	                                std::to_string(h < 0 ? -h : h) +
	                                (info.param.good ? "_good" : "_bad");
                         });

TEST_F(Hook, NotCalledForAWrongRegistrationValue)
{
	AnonMsg m = make_msg(validation_cases()[0]);
	LogCapture log;
	log.start();
	// Flipping the lowest bit is enough to be refused. The second call has the right value but no
	// message, and the hook must not see that one either.
	EXPECT_EQ(_anon_msg_process(IPCM_EXERCISE_REG_MAGIC ^ 1, &m), -1);
	EXPECT_EQ(_anon_msg_process(IPCM_EXERCISE_REG_MAGIC, nullptr), -1);
	log.stop();
	EXPECT_EQ(hook_calls.load(), 0);
}

// Leaves hook_calls alone, so a count that stands still shows that test_hook has been replaced.
int other_hook(uintptr_t, const AnonMsg *)
{
	return 1;
}

TEST_F(Hook, NullHookIsRefusedAndTheEarlierStays)
{
	LogCapture log;
	log.start();
	EXPECT_EQ(anon_test_register_handle_hook(nullptr, 99), -1);
	std::string out = log.stop();
	EXPECT_EQ(count_lines(out, "err", "anon_test_register_handle_hook",
	                      "register hook fail, hook is null."),
	          1);

	AnonMsg m = make_msg(validation_cases()[0]);
	// With 1 the handler returns 0 without validating. The call count and the user data 0x1234
	// then show that the refused registration changed neither the hook nor its data.
	hook_result = 1;
	EXPECT_EQ(_anon_msg_process(IPCM_EXERCISE_REG_MAGIC, &m), 0);
	EXPECT_EQ(hook_calls.load(), 1);
	EXPECT_EQ(hook_seen_user.load(), 0x1234u);

	// A later hook replaces it.
	ASSERT_EQ(anon_test_register_handle_hook(other_hook, 5), 0);
	EXPECT_EQ(_anon_msg_process(IPCM_EXERCISE_REG_MAGIC, &m), 0);
	EXPECT_EQ(hook_calls.load(), 1);
}

// Registrations racing the handler: every call sees a hook with its own
// user data, never a new hook with an old user data.
std::atomic<int> mismatches{0};
// Belongs with user data 0xa, as hook_b does with 0xb; any other value means that the two were
// read from different registrations. Returning 1 keeps the thousands of calls from validating and
// logging.
int hook_a(uintptr_t user, const AnonMsg *)
{
	if (user != 0xa)
		mismatches++;
	return 1;
}
int hook_b(uintptr_t user, const AnonMsg *)
{
	if (user != 0xb)
		mismatches++;
	return 1;
}

TEST_F(Hook, PairStaysConsistentWhileReplaced)
{
	// Replaces test_hook before the threads start, so that every call in the loop reaches one of
	// the two checking hooks.
	ASSERT_EQ(anon_test_register_handle_hook(hook_a, 0xa), 0);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		// Even passes install hook_b with 0xb and odd ones hook_a with 0xa, so hook and data
		// change together on every pass.
		for (int i = 0; i < 20000; i++)
			anon_test_register_handle_hook((i & 1) ? hook_a : hook_b,
			                               (i & 1) ? 0xa : 0xb);
		stop = true;
	});
	AnonMsg m = make_msg(validation_cases()[0]);
	int calls = 0;
	// Goes on until the writer is done and at least 1000 calls were made, however quickly the
	// writer finishes.
	while (!stop.load() || calls < 1000) {
		// An EXPECT, not an ASSERT: returning from here would destroy the writer thread before it
		// is joined, which ends the process.
		EXPECT_EQ(_anon_msg_process(IPCM_EXERCISE_REG_MAGIC, &m), 0);
		calls++;
	}
	writer.join();
	EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
