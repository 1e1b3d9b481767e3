// SPDX-License-Identifier: MIT
/**
 * @file ipcm.hpp
 * @brief ipcm.hpp - C++20 owners over the C interface of ipcm.h.
 *
 * Header-only, no exceptions thrown (usable with -fno-exceptions), nothing
 * allocated on a send or a receive. Every call is the C call it wraps plus
 * the bookkeeping of who owns what; one header per object:
 *
 * | Header | Holds |
 * |---|---|
 * | ipcm/result.hpp | ipcm::errc, ipcm::Result, ipcm::category() |
 * | ipcm/message.hpp | ipcm::Message, the view of a received descriptor; ipcm::Received, one that
 * owns its buffer | | ipcm/buffer.hpp | ipcm::Buffer (one pool buffer), ipcm::SendResult | |
 * ipcm/port.hpp | ipcm::Port, the port core's set-up; one live Port per process | | ipcm/anon.hpp |
 * ipcm::AnonChannel: sends to ports 2..254, one handler run on the receive thread | | ipcm/msg.hpp
 * | ipcm::MsgChannel: whole descriptors, the piecewise reader, fd(), read_for() | | ipcm/sys.hpp |
 * ipcm::SysChannel: system information and the companion core's log text |
 *
 * Needs C++20; CMake consumers link ipcm::cxx, which carries it.
 */
#ifndef IPCM_HPP
#define IPCM_HPP

#include "ipcm/result.hpp"

#include "ipcm/anon.hpp"
#include "ipcm/anon_queue.hpp"
#include "ipcm/buffer.hpp"
#include "ipcm/message.hpp"
#include "ipcm/msg.hpp"
#include "ipcm/port.hpp"
#include "ipcm/sys.hpp"

#endif // IPCM_HPP
