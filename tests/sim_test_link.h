// Test helpers for the simulator: a link transport straight over TSimBus, and a reader of
// downloads that decodes the replies with the foundation's decoders (never with sim/ code).
#pragma once

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/text.h"
#include "link/virt.h"
#include "sim/sim_bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace nuvar::simtest {

// The in-process door as the link sees it, written here so the tests do not depend on the
// link's own simulator transport.
class TBusLink : public TVirt {
public:
    // Holds a reference to the bus, so the bus must outlive the link; the port stays closed until
    // DoStartCommunication finds a device.
    explicit TBusLink(sim::TSimBus& bus) : fBus(bus) {}

    TStatus GetDeviceCount(uint32_t& count, uint32_t) override {
        count = static_cast<uint32_t>(fBus.Devices().size());
        return stOK;
    }
    // Copies the serial when flags equal kListBySerial, else the description, cut to size - 1
    // characters plus a terminator; for example, size 4 and "ABCDEF" give "ABC". An index past the
    // list or a zero size gives stDeviceNotFound and leaves the buffer untouched.
    TStatus GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) override {
        const auto d = fBus.Devices();
        if (index >= d.size() || size == 0) return stDeviceNotFound;
        const std::string& s = flags == kListBySerial ? d[index].Serial : d[index].Description;
        const size_t n = std::min(s.size(), size - 1);
        std::memcpy(buffer, s.data(), n);
        buffer[n] = 0;
        return stOK;
    }
    // Accepts any characteristics and only reports whether the port is open and the adapter is
    // plugged.
    TStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return Check(); }
    // Only clears the open flag; the bus and its devices are left as they are.
    TStatus ClosePort() override {
        fOpen = false;
        return stOK;
    }
    TStatus SetDtr() override { return Line(true, true); }
    TStatus ClrDtr() override { return Line(true, false); }
    TStatus SetRts() override { return Line(false, true); }
    TStatus ClrRts() override { return Line(false, false); }
    TStatus Purge(uint32_t) override {
        if (Check() != stOK) return stIoError;
        fBus.Purge();
        return stOK;
    }
    // Hands the whole buffer to the bus at once, so written is either 0 on failure or the full
    // length.
    TStatus WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) override {
        written = 0;
        if (Check() != stOK) return stIoError;
        fBus.Write(data, length);
        written = length;
        return stOK;
    }
    // Returns what the bus has at hand, which may be fewer than length or none, still with stOK;
    // callers must wait or retry for the rest.
    TStatus ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) override {
        read = 0;
        if (Check() != stOK) return stIoError;
        read = static_cast<uint32_t>(fBus.Read(data, length));
        return stOK;
    }
    TStatus GetQueueStatus(uint32_t& count) override {
        count = 0;
        if (Check() != stOK) return stIoError;
        count = static_cast<uint32_t>(fBus.Available());
        return stOK;
    }
    bool PortOpen() const override { return fOpen; }
    // A closed port never asks the bus and reports not readable at once.
    bool WaitReadable(uint32_t ms) override {
        return fOpen && fBus.WaitReadable(static_cast<int>(ms));
    }

protected:
    // Opens the first device whose description contains "KARDU" and copies its serial and
    // description into the base's fields before pulsing the modem lines. With no such device it
    // sets fNoDeviceOpened and fails.
    bool DoStartCommunication() override {
        for (const auto& d : fBus.Devices()) {
            if (d.Description.find("KARDU") != std::string::npos) {
                fOpen = true;
                fSerial = d.Serial;
                fDescriptor = d.Description;
                PulseModemLines();
                return true;
            }
        }
        fNoDeviceOpened = true;
        return false;
    }

private:
    // Every I/O call needs both an open port and a plugged adapter, so unplugging the adapter on
    // the bus makes each later call fail with stIoError.
    TStatus Check() const { return fOpen && fBus.AdapterPlugged() ? stOK : stIoError; }
    // dtr chooses the line, on chooses its level.
    TStatus Line(bool dtr, bool on) {
        if (Check() != stOK) return stIoError;
        dtr ? fBus.SetDtr(on) : fBus.SetRts(on);
        return stOK;
    }
    sim::TSimBus& fBus;
    bool fOpen = false;
};

// One logger command through the link's text transaction.
inline rTux Ask(TVirt& link, const std::string& cmd, std::string& reply) {
    return link.pigCommand(LoggerFrame(cmd), reply);
}
// A reply other than xFinal is recorded as a non-fatal failure, but the reply is still returned so
// the caller carries on.
inline std::string AskOk(TVirt& link, const std::string& cmd) {
    std::string reply;
    const rTux r = Ask(link, cmd, reply);
    EXPECT_EQ(r, xFinal) << cmd << " -> " << EnumName(r);
    return reply;
}

// A scratch path of this process: several builds may run the tests at once.
inline std::string ScratchPath(const std::string& name) {
    return testing::TempDir() + name + "_" + std::to_string(getpid());
}

// Gives the text after the first marker, or an empty string when the marker is absent; for
// example, "A=$12" with marker "=" gives "$12".
inline std::string After(const std::string& text, const std::string& marker) {
    const auto p = text.find(marker);
    return p == std::string::npos ? std::string() : text.substr(p + marker.size());
}

// Reads a logger's memory from `start` to its end pointer with "D" (or "E"), decoding every
// record with the foundation's decoders into data-file lines with the default settings.
class TDownload {
public:
    explicit TDownload(TDeviceType kind) : fKind(kind) {}

    std::vector<std::string> Lines;
    // Parallel to the replies, one entry per reply that had a valid tail.
    std::vector<uint32_t> TailAddrs; // the logger's address after each block
    std::vector<size_t> RecordsPerReply;

    // Asks "P" for the end address, sets the start with "S=$" and six hex digits, then reads until
    // the returned address reaches the end. A bad reply returns 0xFFFFFF, which is not below any
    // six-digit end address, so the loop stops; guard caps it otherwise.
    void Run(TVirt& link, uint32_t start, bool eMode = false) {
        const std::string p = AskOk(link, "P");
        const uint32_t last = static_cast<uint32_t>(DecodeAddressReply(p));
        char cmd[16];
        std::snprintf(cmd, sizeof cmd, "S=$%06X", start);
        AskOk(link, cmd);
        uint32_t q = start;
        int guard = 0;
        while (q < last && guard++ < 2000000) {
            const std::string reply = AskOk(link, eMode ? "E" : "D");
            q = Reply(reply);
        }
    }

    // Decodes one reply; returns the address of the cell that ends it.
    uint32_t Reply(const std::string& reply) {
        std::string rest = reply;
        size_t n = 0;
        // Peels 19-character "@D" records off the front; whatever is left is the tail with the
        // next address.
        while (rest.size() > 4 && rest.rfind("@D", 0) == 0) {
            Record(rest.substr(0, 19));
            rest.erase(0, 19);
            ++n;
        }
        RecordsPerReply.push_back(n);
        std::vector<std::string> f;
        SplitText(rest, ';', f, true);
        EXPECT_GE(f.size(), 2u) << reply;
        if (f.size() < 2) return 0xFFFFFF;
        // The first tail field holds the address after "=".
        const uint32_t addr = static_cast<uint32_t>(HexIntAt(After(f[0], "="), 2, 6));
        TailAddrs.push_back(addr);
        Tail(f);
        return addr;
    }

private:
    // Values up to 80 are taken as they are; above that, 128 - g is read as a tens nibble and a
    // units nibble. Example: g = 100 gives h = 28, so 10 * 1 + 12 = 22.
    int Zone(const std::string& rec) const {
        const int g = HexByteAt(rec, 18, 2);
        if (g <= 80) return g;
        const int h = 128 - g;
        return 10 * (h / 16) + h % 16;
    }

    // Date records ("@DD") only set the date and zone used by the records after them; a year of
    // 2000 or less is skipped and changes nothing.
    void Record(const std::string& rec) {
        ASSERT_EQ(rec.size(), 19u);
        if (rec.find("@DD") != std::string::npos) {
            const int year = DecIntAt(rec, 4, 4);
            if (year <= 2000) return; // a special record
            fYear = year;
            fMonth = DecByteAt(rec, 8, 2);
            fDay = DecByteAt(rec, 10, 2);
            fHh = DecByteAt(rec, 12, 2);
            fMm = DecByteAt(rec, 14, 2);
            fZone = Zone(rec);
            return;
        }
        TMereni m;
        int ss = 0, hh = 0, mm = 0;
        // Records with seconds take hh:mm from the last date record and switch every later line to
        // the dd.mm.yyyy hh:nn:ss format.
        if (rec.substr(2, 2) == "0A") {
            ss = DecByteAt(rec, 5, 2);
            hh = fHh;
            mm = fMm;
            m.t1 = m.t2 = m.t3 = -100.0;
            m.hum = HexIntAt(rec, 7, 3);
            m.mvs = 0;
            fKelmor = true;
        } else if (rec.substr(9, 3) == "ADC") {
            hh = DecByteAt(rec, 3, 2);
            mm = DecByteAt(rec, 5, 2);
            // The ADC value is built from two hex pairs taken from separate places in the record.
            const int adc = HexIntAt(rec.substr(6, 2) + rec.substr(12, 2), 1, 4);
            m.hum = IsDendro() ? Micro(adc) : kNan;
            m.t1 = RawToCelsius(static_cast<uint16_t>(HexIntAt(rec, 16, 3)));
            m.t2 = m.t3 = kNan;
        } else {
            hh = DecByteAt(rec, 3, 2);
            mm = DecByteAt(rec, 5, 2);
            m.hum = HexIntAt(rec, 7, 3);
            m.t1 = RawToCelsius(static_cast<uint16_t>(HexIntAt(rec, 10, 3)));
            m.t2 = RawToCelsius(static_cast<uint16_t>(HexIntAt(rec, 13, 3)));
            m.t3 = RawToCelsius(static_cast<uint16_t>(HexIntAt(rec, 16, 3)));
            if (fKind == dTermoChron) m.t2 = m.t3 = kNan, m.hum = kNan;
            m.mvs = DecByteAt(rec, 19, 1);
        }
        // A cell whose 16 characters after the kind are all '0' is marked as a zero cell.
        Push(m, hh, mm, ss, DecByteAt(rec, 19, 1), rec.substr(2, 16) == std::string(16, '0'));
    }

    void Tail(const std::vector<std::string>& f) {
        // A clock tail resets the date; "@C=" is put in front so the clock decoder accepts it.
        if (f[1] == "D" && f.size() >= 3) {
            RDateTime d;
            DecodeClockReplyB("@C=" + f[2], "=", d);
            ASSERT_TRUE(d.Result) << f[2];
            fYear = d.year;
            fMonth = d.month;
            fDay = d.day;
            fHh = d.hh;
            fMm = d.mm;
            // The engine's cell-by-cell path leaves the zone out; we keep it, as the blocks do.
            fZone = d.timezone;
            return;
        }
        // A measurement tail needs at least eight fields; fields 3 to 7 are joined into one reply
        // for the decoder.
        if (f[1] != "E" || f.size() < 8) return;
        TMereni m;
        m.DeviceType = fKind == dAdMicro ? dAD : fKind;
        m.TmpNan = kNan;
        std::string values = f[3] + ";" + f[4] + ";" + f[5] + ";" + f[6] + ";" + f[7];
        ASSERT_TRUE(DecodeMeasurementReply(values, m)) << values;
        if (m.DeviceType == dTermoChron) m.hum = kNan;
        if (IsDendro()) m.hum = Micro(m.hum);
        Push(m, DecByteAt(f[2], 1, 2), DecByteAt(f[2], 4, 2), 0, m.mvs,
             values.find("000;000;000;000") != std::string::npos);
    }

    bool IsDendro() const { return fKind == dAD || fKind == dAdMicro; }
    // Counts up to 255 give 8890, up to 1279 give 0; above that the rounded distance from 1279
    // times the slope. Example: c = 2279 gives 1000 * 0.27169 + 0.5, truncated to 272.
    static int Micro(int c) {
        if (c <= 255) return 8890;
        if (c <= 1279) return 0;
        return static_cast<int>(std::trunc((c - 1279) * 0.2716909629901287 + 0.5));
    }

    void Push(TMereni& m, int hh, int mm, int ss, int digit, bool zeroCell) {
        int mvs = digit;
        // These kinds write 200 plus their type in the column instead of the record's digit; dAD
        // writes as dAdMicro.
        if (fKind == dNuvar4 || fKind == dTermoChron || fKind == dAdMicro || fKind == dAD)
            mvs = 200 + static_cast<int>(fKind == dAD ? dAdMicro : fKind);
        int er = 0;
        TDateTime dt = 0;
        // A time that does not encode still keeps the date with error 33; a date that does not
        // encode gives 34 and a zero time.
        if (!TryEncodeDateTime({fYear, fMonth, fDay, hh, mm, ss, 0}, dt)) {
            er = 33;
            if (!TryEncodeDate(fYear, fMonth, fDay, dt)) er = 34, dt = 0;
        }
        // While the previous time is under a minute, for example the first record, the step counts
        // as zero.
        const double delta = fPrevDt < 1.0 / 1440 ? 0 : dt - fPrevDt;
        // A zero cell wins over the step check; from the third record on, a step under one second
        // gives error 151.
        if (zeroCell)
            er = 1;
        else if (fPrevIdx > 1 && delta < 1.0 / 86400)
            er = 151;
        std::string line;
        // Outside 2001–2099 an empty line is still pushed, so line positions and the index column
        // stay aligned.
        if (fYear >= 2001 && fYear <= 2099)
            line = std::to_string(fIdx) + ";" +
                   FormatDateTime(fKelmor ? "dd.mm.yyyy hh:nn:ss" : "yyyy.mm.dd hh:nn", dt) + ";" +
                   std::to_string(fZone) + ";" + FormatGeneral(m.t1) + ";" + FormatGeneral(m.t2) +
                   ";" + FormatGeneral(m.t3) + ";" + std::to_string(m.hum) + ";" +
                   std::to_string(mvs) + ";" + std::to_string(er) + ";";
        Lines.push_back(line);
        fPrevDt = dt;
        fPrevIdx = fIdx++;
    }

    // Written into a value column that holds no reading.
    static constexpr int kNan = -200;
    TDeviceType fKind;
    // The year starts outside 2001–2099, so records before the first date give empty lines.
    int fYear = 42405, fMonth = 0, fDay = 0, fHh = 0, fMm = 0, fZone = 0;
    int fIdx = 0, fPrevIdx = -1;
    TDateTime fPrevDt = 0;
    bool fKelmor = false;
};

} // namespace nuvar::simtest
