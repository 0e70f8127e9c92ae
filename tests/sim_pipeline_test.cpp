// The simulator's replies through the project's own record decoder and data module give the
// simulator's ground truth: what an engine download must write, checked without the engine.
#include "sim_test_link.h"

#include "parse/record_decoder.h"
#include "store/data_module.h"

#include <gmock/gmock.h>

using namespace nuvar;
using namespace nuvar::sim;
using namespace nuvar::simtest;

namespace {

struct TCase {
    const char* scenario;
    bool eMode;
};

class SimPipeline : public ::testing::TestWithParam<TCase> {};

TEST_P(SimPipeline, DecodedRepliesGiveTheGroundTruth) {
    const TCase c = GetParam();
    auto bus = TSimBus::FromName(c.scenario);
    TBusLink link(*bus);
    ASSERT_TRUE(link.StartCommunication());
    RFirmware header;
    DecodeHeader(AskOk(link, " "), header);

    TRecordDecoder dec(dmEngine);
    dec.Settings.DeviceType = header.DeviceType;
    dec.Settings.Serial = header.Serial;
    dec.Settings.ShowMicro = true;
    dec.Settings.MicroSlope = 0.2716909629901287;
    dec.Settings.MicroInter = 1279;
    dec.ResetForDownload();
    Tdmd dmd;
    std::vector<std::string> lines;
    dec.OnRecord = [&](TMereni m) { lines.push_back(dmd.InfoToTable(m, false)); };
    // The first experiment record switches the data lines to the experiment format.
    dec.OnExperiment = [&] { dmd.SetKelmorMode(true); };

    const uint32_t last = static_cast<uint32_t>(DecodeAddressReply(AskOk(link, "P")));
    AskOk(link, "S=$000000");
    int32_t q = 0, count = 0;
    for (int guard = 0; static_cast<uint32_t>(q) < last && guard < 100000; ++guard) {
        const std::string reply = AskOk(link, c.eMode ? "E" : "D");
        const TBlockSplit split = dec.DecodeBlock(reply, q);
        ASSERT_FALSE(split.Malformed) << reply;
        ASSERT_TRUE(split.HasAddress) << reply;
        q = split.Address;
        dec.DecodeE(split.Rest, count);
    }
    // Block downloads (the default) match line for line. Cells read one by one ("E. Mode") lose
    // the zone: the date cell's decoder leaves it out, so only that column may differ.
    const auto truth = bus->GroundTruth(0, false);
    ASSERT_EQ(lines.size(), truth.size());
    auto strip = [&](const std::string& l) {
        if (!c.eMode) return l;
        std::vector<std::string> f;
        SplitText(l, ';', f, true);
        if (f.size() < 3) return l;
        f[2].clear();
        std::string s;
        for (const auto& x : f)
            s += x + ";";
        return s;
    };
    for (size_t i = 0; i < truth.size(); ++i)
        ASSERT_EQ(strip(lines[i]), strip(truth[i])) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimPipeline,
                         ::testing::Values(TCase{"qlr4", false}, TCase{"qlr3", false},
                                           TCase{"thermo", false}, TCase{"dendro", false},
                                           TCase{"qlr97", false}, TCase{"modechange", false},
                                           TCase{"zero", false}, TCase{"kelmor", false},
                                           TCase{"qlr4", true}, TCase{"dendro", true}),
                         [](const ::testing::TestParamInfo<TCase>& p) {
                             return std::string(p.param.scenario) + (p.param.eMode ? "_E" : "");
                         });

} // namespace
