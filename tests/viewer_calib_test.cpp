#include "viewer/calib.h"
#include "viewer/log_model.h"

#include "core/datetime.h"
#include "store/data_module.h"
#include "viewer_test_util.h"

#include <gtest/gtest.h>

using namespace nuvar;

namespace {

TCalib SandAt(double air) {
    TCalib c;
    c.AIR_CNT = air;
    c.x1 = ZeroCrossing(c.A, c.B, c.C);
    return c;
}

TMereni Count(int hum) {
    TMereni m;
    m.hum = hum;
    return m;
}

} // namespace

TEST(ViewerCalib, SandWithAirCountFifty) {
    TCalib c = SandAt(50);
    EXPECT_NEAR(c.x1, 691.03, 0.01);
    struct TCase {
        int count;
        double vol, volPlus; // percent, to one decimal or the stated precision
        double tolerance;
    };
    const TCase cases[] = {
        {2000, 20.0, 30.3, 0.05},
        {50, 0.0, 0.02, 0.005}, // the polynomial is negative there; the shift is not clamped
        {49, 0.0, 0.0, 0.0},
    };
    for (const auto& k : cases) {
        TMereni m = Count(k.count);
        c.conv_mereni(m);
        EXPECT_NEAR(m.v_full * 100, k.vol, k.tolerance) << k.count;
        EXPECT_NEAR(m.v_full_plus * 100, k.volPlus, k.tolerance) << k.count;
    }
    // Only the low 16 bits of the count are the sensor's.
    TMereni wide = Count(0x10000 + 2000);
    c.conv_mereni(wide);
    EXPECT_NEAR(wide.v_full * 100, 20.0, 0.05);
}

TEST(ViewerCalib, ZeroCrossing) {
    double lowest = 1e9, highest = 0;
    std::string lowName, highName;
    for (const auto& s : BuiltInSoils()) {
        const double x = ZeroCrossing(s.par_a, s.par_b, s.par_c);
        if (x < lowest) lowest = x, lowName = s.name;
        if (x > highest) highest = x, highName = s.name;
    }
    EXPECT_NEAR(lowest, 606, 1);
    EXPECT_EQ(lowName, "'Loamy Sand A'");
    EXPECT_NEAR(highest, 817, 1);
    EXPECT_EQ(highName, "'Loam'");
    EXPECT_EQ(ZeroCrossing(1, 0, 1), -10000);             // no real root
    EXPECT_DOUBLE_EQ(ZeroCrossing(0, 0.0002, -0.1), 500); // a straight line, not a NaN
}

TEST(ViewerCalib, SoilTableFile) {
    std::vector<TSoil> t;
    ParseSoilTable("id;name;a;b;c;d;clay;silt;sand;zero\r\n"
                   "9;'Sand';-3.0e-09;0.000161192;-0.109956505;1.520949867;0.0;0.0;100.0;0\r\n"
                   "10;'short';1;2;3;4;5;6;7\r\n"
                   "11;'A very long soil name that goes on';1;2;3;4;5;6;7;8\r\n",
                   t);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], BuiltInSoils()[8]);
    EXPECT_EQ(t[1].name.size(), kSoilNameSize);

    ParseSoilTable("header only\n", t);
    EXPECT_TRUE(t.empty());

    EXPECT_THROW(
        ParseSoilTable("h\n1;'a';1;2;3;4;5;6;7;8\n2;'b';0,5;2;3;4;5;6;7;8\n3;'c';1;2;3;4;5;6;7;8\n",
                       t),
        ECalibError);
    ASSERT_EQ(t.size(), 1u); // the soils before the bad line stay
    // With a decimal comma in force the same line reads.
    ParseSoilTable("h\n2;'b';0,5;2.5;3;4;5;6;7;8\n", t, ',');
    EXPECT_EQ(t.at(0).par_a, 0.5);
    EXPECT_EQ(t.at(0).par_b, 2.5);

    viewer_test::TScratch dir;
    LoadSoilTable(dir.File("calib.txt"), t);
    EXPECT_EQ(t.size(), 9u);
    EXPECT_EQ(FindSoil(t, "sand")->id, 9);
    EXPECT_EQ(FindSoil(t, "'Loam'")->id, 6);
    EXPECT_EQ(FindSoil(t, "3")->name, "'Loamy Sand B'");
    EXPECT_FALSE(FindSoil(t, "Clay"));
}

namespace {
struct TCalibModel {
    Tdmd dmd;
    TCalib calib;
    TLogModel model{dmd, calib};
    viewer_test::TScratch dir;
    std::vector<std::string> messages;

    TCalibModel() {
        model.Events.Message = [this](const std::string& m, const std::string&) {
            messages.push_back(m);
        };
        model.LoadSoilTable(dir.File("calib.txt")); // absent: the built-in soils
    }
    void Load(int mvs, std::vector<int> counts) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < counts.size(); ++i)
            lines.push_back(std::to_string(i) + ";2024.04.02 1" + std::to_string(i) +
                            ":00;4;20;21;22;" + std::to_string(counts[i]) + ";" +
                            std::to_string(mvs) + ";0;");
        model.LoadDataFile(dir.WriteLines("data_92170001.csv", lines), false, -1, -1);
    }
};
} // namespace

TEST(ViewerCalib, ApplySoilRecalculatesTheTable) {
    TCalibModel t;
    t.Load(202, {2000, 0, 300, 3000});
    EXPECT_EQ(t.model.MinRawText(), "300"); // the file's smallest count above 0
    t.model.SelectedSoil = 9;
    t.model.EnterMinRaw("50");
    ASSERT_TRUE(t.model.ApplySoil(atSelector));
    EXPECT_EQ(t.calib.PName, "'Sand'");
    EXPECT_NEAR(t.model.Rows()[0].vol, 20.0, 0.05);
    EXPECT_NEAR(t.model.Rows()[0].volPlus, 30.3, 0.05);
    EXPECT_EQ(t.model.Rows()[1].vol, 0);
    EXPECT_EQ(t.model.MinRawText(), "50"); // entered by the user: kept
    EXPECT_EQ(t.model.MaxRawText(), "3000");
    EXPECT_EQ(t.model.Ticks().fMinTick, 0); // every row counts here, zeros too

    t.model.SetCalibPlus(true);
    EXPECT_NE(t.model.RowFileLines()[0].find(";30.3;0"), std::string::npos);

    // The tab being shown applies the soil but leaves the table.
    t.model.SelectedSoil = 6;
    EXPECT_FALSE(t.model.ApplySoil(atTabShown));
    EXPECT_NEAR(t.model.Rows()[0].vol, 20.0, 0.05);
}

TEST(ViewerCalib, ApplySoilFailures) {
    TCalibModel t;
    t.Load(205, {2000, 2100}); // a dendrometer
    t.model.SelectedSoil = 9;
    EXPECT_FALSE(t.model.ApplySoil(atCalibrateButton));
    EXPECT_EQ(t.messages, std::vector<std::string>{"This device cannot be calibrated"});
    EXPECT_EQ(t.model.Rows()[0].vol, -1.0);

    t.model.SelectedSoil = 77;
    EXPECT_THROW(t.model.ApplySoil(atSelector), ECalibError);

    t.model.SelectedSoil = 2;
    t.model.EnterMaxRaw("abc");
    const double air = t.calib.AIR_CNT, x1 = t.calib.x1;
    EXPECT_THROW(t.model.ApplySoil(atSelector), ECalibError);
    EXPECT_EQ(t.calib.PName, "'Loamy Sand A'"); // the soil is in force,
    EXPECT_EQ(t.calib.AIR_CNT, air);            // the counts and the crossing are not
    EXPECT_EQ(t.calib.x1, x1);
}

TEST(ViewerCalib, CalibrateDirectoryWritesTheCalibratedLayout) {
    TCalibModel t;
    t.dir.WriteLines("data_92170001.csv", {"0;2024.04.02 10:00;4;20;21;22;2000;202;0;",
                                           "1;2024.04.02 10:15;4;20;21;22;10;202;5;"});
    t.model.SelectedSoil = 9;
    t.model.EnterMinRaw("50");
    t.model.ApplySoil(atTabShown);
    t.model.CalibrateDirectory(t.dir.Path());
    const auto lines = viewer_test::ReadLines(t.dir.File("conv_data_92170001.csv"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0;2024.04.02 10:00;4;20;21;22;2000;20.0;202;");
    EXPECT_EQ(lines[1], "1;2024.04.02 10:15;4;20;21;22;10;0.0;202;");

    // Read back, the copy is recognised: water content in its column, mvs and flag in theirs.
    t.model.LoadDataFile(t.dir.File("conv_data_92170001.csv"), false, -1, -1);
    ASSERT_EQ(t.model.Rows().size(), 2u);
    EXPECT_EQ(t.model.Rows()[0].vol, 20.0);
    EXPECT_EQ(t.model.Rows()[0].errFlag, 0);
    EXPECT_EQ(t.model.Rows()[1].hum, 10);
    EXPECT_EQ(t.model.DeviceType(), dNuvar4);

    // The flag is cleared: a later conversion writes plain data lines (over the copy only when
    // allowed).
    EXPECT_THROW(t.model.LoadDataFile(t.dir.File("data_92170001.csv"), true, -1, -1), EViewerError);
    t.model.Events.ConfirmOverwrite = [](const std::string&) { return true; };
    t.model.LoadDataFile(t.dir.File("data_92170001.csv"), true, -1, -1);
    EXPECT_EQ(viewer_test::ReadLines(t.dir.File("conv_data_92170001.csv"))[0],
              "0;2024.04.02 10:00;4;20;21;22;2000;202;0;");
}
