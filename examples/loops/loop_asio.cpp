// SPDX-License-Identifier: MIT
//
// loop_asio: the message channel and the anonymous queue in a Boost.Asio
// io_context, each descriptor wrapped in a posix::stream_descriptor and
// waited on with async_wait (no dup: the channels' own descriptors).
//
//   ipcm_sim --echo=msg --echo=anon -- loop_asio [COUNT]
//
// Asio makes the descriptor non-blocking (ioctl FIONBIO) and closes it when
// the stream_descriptor goes, unless release() gives it back first, as here:
// the channels close their own. Exit status as loop_epoll's.

// Boost 1.74 under C++20 needs <utility> before Asio's headers (its
// awaitable.hpp uses std::exchange).
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "burst.hpp"

namespace asio = boost::asio;

namespace
{

using Drain = void (burst::Burst::*)();

// Waits for `sd` to be readable, drains with `drain`, waits again.
void watch(asio::posix::stream_descriptor &sd, burst::Burst &b, Drain drain, asio::io_context &io)
{
	sd.async_wait(asio::posix::stream_descriptor::wait_read,
	              [&sd, &b, drain, &io](const boost::system::error_code &e) {
		              if (e)
			              return;
		              (b.*drain)();
		              if (b.done())
			              io.stop();
		              else
			              watch(sd, b, drain, io);
	              });
}

} // namespace

int main(int argc, char **argv)
{
	burst::Burst b("asio");
	if (int rc = b.open(argc, argv))
		return rc;
	asio::io_context io;
	asio::posix::stream_descriptor msg(io, b.msg_fd());
	asio::posix::stream_descriptor anon(io, b.anon_fd());
	asio::steady_timer give_up(io, std::chrono::milliseconds(burst::give_up_ms));
	give_up.async_wait([&io](const boost::system::error_code &e) {
		if (!e)
			io.stop();
	});
	watch(msg, b, &burst::Burst::drain_msg, io);
	watch(anon, b, &burst::Burst::drain_anon, io);
	if (int rc = b.send_all())
		return rc;

	io.run();
	// The descriptors are the channels': give them back before Asio
	// closes them.
	msg.release();
	anon.release();
	return b.finish();
}
