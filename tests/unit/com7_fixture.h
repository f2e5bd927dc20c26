// A fixture base: COM7 leads to a fresh pty through a private TTYHUB_PORTS
// directory, and everything goes again whatever the test's end. A fixture
// built on it with a SetUp of its own calls this one first and returns when
// that skipped or failed.
#pragma once

#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include "os_peer.h"

namespace os_peer {

// An overlapped record with its own manual-reset event, for the calls on COM7.
struct Overlapped {
    winapi::OVERLAPPED ov{};
    Overlapped() { ov.hEvent = winapi::CreateEventA(nullptr, winapi::TRUE, winapi::FALSE, nullptr); }
    ~Overlapped() { winapi::CloseHandle(ov.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

class Com7OnPty : public ::testing::Test {
protected:
    void SetUp() override {
        const PortMapMade made = open_port_map(ports);
        ASSERT_NE(made, PortMapMade::failed);
        if (made == PortMapMade::no_pty) GTEST_SKIP() << "no pseudo-terminal to be had";
        ASSERT_TRUE(map_port(ports, "com7"));
    }
    void TearDown() override { close_port_map(ports); }

    PortMap ports;
    Pty& pty = ports.pty;
};

}  // namespace os_peer
