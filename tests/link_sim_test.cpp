// The in-process transport on the simulated adapter: the link's own operations end to end.
#include "link/sim_transport.h"

#include <gtest/gtest.h>

namespace nuvar {
namespace {

TEST(SimLink, IdentifiesTheAdapterAndTalksToTheLogger) {
    auto bus = std::shared_ptr<sim::TSimBus>(sim::TSimBus::FromName("qlr4"));
    TSim link(bus);
    EXPECT_EQ(link.HubCount(), 1);
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_EQ(link.Descriptor(), "QDX KARDU");
    // Opened like a real adapter: the chip's latency timer is low, not the 16 ms default.
    EXPECT_EQ(bus->LatencyTimer(), kLowLatencyMs);
    EXPECT_TRUE(bus->Dtr());
    EXPECT_TRUE(bus->Rts());
    EXPECT_EQ(link.CisloAdapteru().size(), 18u);
    uint8_t hw = 0, fw = 0;
    EXPECT_TRUE(link.ReadHwFw(hw, fw));
    EXPECT_EQ(fw, bus->AdapterFw());

    std::string reply;
    EXPECT_EQ(link.pigCommand(LoggerFrame("#"), reply), xFinal);
    EXPECT_EQ(reply, "@#=94000101");

    bus->PutLogger(-1);
    EXPECT_NE(link.pigCommand(LoggerFrame("#"), reply), xFinal);
}

TEST(SimLink, RemovedAdapterIsNotPresent) {
    auto bus = std::shared_ptr<sim::TSimBus>(sim::TSimBus::FromName("qlr4"));
    TSim link(bus);
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_TRUE(link.AdapterPresent());
    bus->SetAdapterPlugged(false);
    EXPECT_FALSE(link.AdapterPresent());
    EXPECT_EQ(link.HubCount(), 0);
    std::string reply;
    EXPECT_EQ(link.pigCommand(LoggerFrame("#"), reply), xNoAdapter);
    bus->SetAdapterPlugged(true);
    std::vector<std::string> back;
    link.OnRestartAdapter = [&](TVirt&, const std::string& n) { back.push_back(n); };
    EXPECT_TRUE(link.AdapterPresent());
    EXPECT_EQ(back.size(), 1u);
}

} // namespace
} // namespace nuvar
