// SPDX-License-Identifier: MIT
//
// AnonChannel: any callable as the handler, the Message view it gets, the
// channel's sends and their codes, and a channel destroyed while its
// handler runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cxx_util.hpp"
#include "thread_annotations.hpp"

namespace
{

using ipcmsim::Node;
using ipcmtest::wait_until;

// What a handler saw, copied out of the view on the receive thread.
struct Seen {
	uint8_t port, id;
	ipcm::Kind kind;
	uint32_t param;
	std::string payload;
};

// Filled by the handler on the receive thread and read by the test thread. A record is added whole
// under the lock, so once size() reaches n the first n records can be read in full.
class Log
{
public:
	void add(const ipcm::Message &m)
	{
		ipcm_sync::Lock l(mu_);
		// text() builds a string of its own, so the record does not depend on the payload's memory
		// after the handler returns.
		seen_.push_back(
		    {m.port(), m.id(), m.kind(), m.param(), cxxtest::text(m.payload())});
	}
	std::vector<Seen> get() const
	{
		ipcm_sync::Lock l(mu_);
		return seen_;
	}
	size_t size() const { return get().size(); }

private:
	// Mutable because get() is const and still has to lock.
	mutable ipcm_sync::Mutex mu_;
	std::vector<Seen> seen_ IPCM_GUARDED_BY(mu_);
};

class CxxAnon : public testing::Test
{
protected:
	void SetUp() override { port.emplace(std::move(*ipcm::Port::open())); }
	void TearDown() override
	{
		// The channel goes before the port it was opened on, and the pool is checked only after
		// both are gone, when no handler can still be holding a buffer.
		anon.reset();
		port.reset();
		cxxtest::expect_pool_clean(sim);
	}

	// Declared first, so it exists before SetUp() opens the port and is destroyed after the port
	// and channel.
	ipcmsim::Simulator sim;
	std::optional<ipcm::Port> port;
	std::optional<ipcm::AnonChannel> anon;
};

TEST_F(CxxAnon, HandlerSeesParametersAndPayloadsInPlace)
{
	Log log;
	auto ch = ipcm::AnonChannel::open(*port, [&log](const ipcm::Message &m) { log.add(m); });
	ASSERT_TRUE(ch) << ch.error().message();
	anon.emplace(std::move(*ch));

	sim.send_param(Node::anon, 5, 7, 0xdeadbeefu);
	const int pos = sim.send_buffer(Node::anon, 6, 127, "hello", 5);
	// A negative position means nothing was sent; it is ruled out here because the position is
	// cast to unsigned below.
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));

	std::vector<Seen> s = log.get();
	EXPECT_EQ(s[0].port, 5);
	EXPECT_EQ(s[0].id, 7);
	EXPECT_EQ(s[0].kind, ipcm::Kind::param);
	EXPECT_EQ(s[0].param, 0xdeadbeefu);
	EXPECT_TRUE(s[0].payload.empty());
	EXPECT_EQ(s[1].port, 6);
	EXPECT_EQ(s[1].id, 127);
	EXPECT_EQ(s[1].kind, ipcm::Kind::buffer);
	EXPECT_EQ(s[1].param, 0u);
	EXPECT_EQ(s[1].payload, "hello");
	// The receive thread returned the buffer after the handler.
	ASSERT_TRUE(wait_until([&] { return cxxtest::releases_of(sim, uint32_t(pos)) == 1; }));
}

// A plain function cannot capture, so its count lives at namespace scope and the test that uses it
// sets it back to zero first.
std::atomic<int> plain_calls{0};
void plain_handler(const ipcm::Message &)
{
	plain_calls++;
}

TEST_F(CxxAnon, AnyCallableIsAHandlerAndALaterOneReplacesIt)
{
	plain_calls = 0;
	anon.emplace(std::move(*ipcm::AnonChannel::open(*port, plain_handler)));
	sim.send_param(Node::anon, 3, 1, 1);
	// Waits for the first message before the handler is replaced; otherwise the new handler could
	// be the one to get it.
	ASSERT_TRUE(wait_until([&] { return plain_calls == 1; }));

	// A mutable lambda owning a move-only capture.
	auto count = std::make_unique<int>(0);
	// Taken before the move, which leaves `count` null. The int now belongs to the installed
	// handler, so the pointer is good only while that handler stays in place.
	int *seen = count.get();
	std::atomic<int> calls{0};
	ASSERT_TRUE(
	    anon->on_message([c = std::move(count), &calls](const ipcm::Message &m) mutable {
		    *c += static_cast<int>(m.param());
		    // Counted after the addition: a test thread that reads calls == 2 also sees both
		    // additions, 40 + 2 = 42, although the int itself is not atomic.
		    calls++;
	    }));
	sim.send_param(Node::anon, 3, 1, 40);
	sim.send_param(Node::anon, 3, 1, 2);
	ASSERT_TRUE(wait_until([&] { return calls == 2; }));
	EXPECT_EQ(*seen, 42);
	EXPECT_EQ(plain_calls, 1);
}

TEST_F(CxxAnon, OpeningABusyChannelKeepsTheLiveHandler)
{
	Log first, second;
	anon.emplace(std::move(
	    *ipcm::AnonChannel::open(*port, [&first](const ipcm::Message &m) { first.add(m); })));
	auto again =
	    ipcm::AnonChannel::open(*port, [&second](const ipcm::Message &m) { second.add(m); });
	EXPECT_EQ(again.error(), ipcm::errc::busy);
	sim.send_param(Node::anon, 3, 2, 5);
	ASSERT_TRUE(wait_until([&] { return first.size() == 1; }));
	// Read only after the first handler has its message, so a message delivered to the wrong
	// handler does not pass as one still on its way.
	EXPECT_EQ(second.size(), 0u);
}

// The handler's captured state is destroyed once, after the handler
// returned, when the channel is destroyed while the handler runs.
struct Probe {
	std::atomic<bool> *running;
	std::atomic<int> *destroyed;
	std::atomic<bool> *destroyed_while_running;
	Probe(std::atomic<bool> *r, std::atomic<int> *d, std::atomic<bool> *w)
	    : running(r), destroyed(d), destroyed_while_running(w)
	{
	}
	// The source gives up `running`, which marks it as empty, so however often the lambda is moved
	// only the last holder counts as destroyed. Declaring this constructor also removes the copy,
	// which makes the handler move-only.
	Probe(Probe &&o) noexcept
	    : running(std::exchange(o.running, nullptr)), destroyed(o.destroyed),
	      destroyed_while_running(o.destroyed_while_running)
	{
	}
	~Probe()
	{
		if (running == nullptr)
			return;
		if (running->load())
			destroyed_while_running->store(true);
		(*destroyed)++;
	}
};

TEST_F(CxxAnon, DestroyedWhileItsHandlerRunsWaitsForIt)
{
	ipcm_sync::Mutex mu;
	ipcm_sync::CondVar cv;
	bool release = false; // under mu
	std::atomic<bool> running{false}, destroyed_while_running{false};
	std::atomic<int> destroyed{0};

	auto handler = [&, probe = Probe(&running, &destroyed, &destroyed_while_running)](
	                   const ipcm::Message &) {
		// Set before the wait, so the test can tell that the handler has been entered and is
		// blocked.
		running = true;
		ipcm_sync::Lock l(mu);
		while (!release)
			cv.wait(l);
		// The last step of the handler: a Probe destroyed before this point finds `running` true
		// and records it.
		running = false;
	};
	anon.emplace(std::move(*ipcm::AnonChannel::open(*port, std::move(handler))));
	const int pos = sim.send_buffer(Node::anon, 4, 0, "in flight", 9);
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([&] { return running.load(); }));

	std::atomic<bool> closed{false};
	// Closing has to happen on another thread: reset() blocks until the handler returns, and the
	// handler waits for the `release` that this thread sets below.
	std::thread closer([&] {
		anon.reset();
		closed = true;
	});
	// A close that waits passes however long this sleep is; the pause only gives one that does not
	// wait the time to show itself.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(closed.load()) << "the channel closed under a running handler";
	EXPECT_EQ(destroyed.load(), 0);
	{
		ipcm_sync::Lock l(mu);
		// Set under the mutex the handler holds while testing it, so the wakeup cannot fall
		// between its test and its wait.
		release = true;
	}
	cv.notify_all();
	closer.join();

	EXPECT_TRUE(closed.load());
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_FALSE(destroyed_while_running.load());
	EXPECT_EQ(cxxtest::releases_of(sim, uint32_t(pos)), 1);
	EXPECT_EQ(sim.open_count(Node::anon), 0);
}

struct ParamCase {
	uint8_t port;
	ipcm::errc code; // errc{} for a send that goes out
};

TEST_F(CxxAnon, SendParamCodesByPort)
{
	anon.emplace(std::move(*ipcm::AnonChannel::open(*port)));
	const ParamCase cases[] = {{0, ipcm::errc::invalid_argument},
	                           {1, ipcm::errc::invalid_argument},
	                           {2, ipcm::errc{}},
	                           {254, ipcm::errc{}},
	                           {255, ipcm::errc::invalid_argument}};
	// Counts the sends expected to succeed; comparing it with what the simulator received shows
	// that refused ports put nothing on the channel.
	size_t sent = 0;
	for (const ParamCase &c : cases) {
		ipcm::Result<void> r = anon->send_param(c.port, 200, 99);
		if (c.code == ipcm::errc{}) {
			EXPECT_TRUE(r) << unsigned(c.port) << ": " << r.error().message();
			sent++;
		} else {
			EXPECT_EQ(r.error(), c.code) << unsigned(c.port);
		}
	}
	std::vector<ipcmsim::Descriptor> got = sim.received(Node::anon);
	ASSERT_EQ(got.size(), sent);
	// Ports 2 and 254, the two ends of the accepted range, are the only ones sent, so index 1 is
	// port 254.
	EXPECT_EQ(got[1].port(), 254);
	// The id keeps its low seven bits: 200 arrives as 72.
	EXPECT_EQ(got[1].msg_id(), 200 & 0x7f);
	EXPECT_TRUE(got[1].is_param());
	EXPECT_EQ(got[1].word(), 99u);

	sim.fail_write(Node::anon);
	EXPECT_EQ(anon->send_param(3, 0, 1).error(), ipcm::errc::refused);
	sim.fail_write(Node::anon, 8);
	EXPECT_EQ(anon->send_param(3, 0, 1).error(), ipcm::errc::refused);

	anon->close();
	EXPECT_EQ(anon->send_param(3, 0, 1).error(), ipcm::errc::not_open);
	EXPECT_EQ(anon->on_message(plain_handler).error(), ipcm::errc::not_open);
}

TEST_F(CxxAnon, ReadyMadeDescriptorGoesAsItIs)
{
	anon.emplace(std::move(*ipcm::AnonChannel::open(*port)));
	MsgData m;
	// The whole struct is compared byte for byte below, so bits that no field sets must have a
	// known value too.
	std::memset(&m, 0, sizeof(m));
	m.port_id = 9;
	m.msg_id = 3;
	m.func_type = 1;
	m.param = 0x01020304u;
	EXPECT_TRUE(anon->send(m));
	std::vector<ipcmsim::Descriptor> got = sim.received(Node::anon);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(std::memcmp(got[0].bytes, &m, sizeof(m)), 0);
}

TEST_F(CxxAnon, MovedChannelKeepsItsHandlerAndCloseIsOnce)
{
	Log log;
	ipcm::AnonChannel a = std::move(
	    *ipcm::AnonChannel::open(*port, [&log](const ipcm::Message &m) { log.add(m); }));
	ipcm::AnonChannel b = std::move(a);
	// The moved-from channel is used on purpose: it reports closed, and closing it must leave the
	// node open for `b`.
	EXPECT_FALSE(a.is_open());
	a.close();
	EXPECT_EQ(sim.open_count(Node::anon), 1);
	sim.send_param(Node::anon, 3, 0, 11);
	ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
	b.close();
	// The second close must do nothing; the open count stays at 0.
	b.close();
	EXPECT_EQ(sim.open_count(Node::anon), 0);
}

} // namespace
