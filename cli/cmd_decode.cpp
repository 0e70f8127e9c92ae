// decode: the test field of the main window on the command line, and each reply decoder by name.
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/text.h"

#include <cstdio>
#include <iostream>
#include <map>

namespace nuvar::cli {

namespace {

std::string Printf(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// A date record ("@DD" + yyyy mm dd hh nn ss + zone in hex quarter hours), else a data record's
// three temperatures.
std::string TestTabText(const std::string& text) {
    if (text.rfind("@DD", 0) == 0) {
        const int year = DecIntAt(text, 4, 4);
        const int month = DecByteAt(text, 8, 2), day = DecByteAt(text, 10, 2);
        const int hh = DecByteAt(text, 12, 2), mm = DecByteAt(text, 14, 2);
        const int ss = DecByteAt(text, 16, 2);
        const double zone = HexIntAt(text, 18, 2) / 4.0;
        TDateTime dt = 0;
        if (!TryEncodeDateTime({year, month, day, hh, mm, ss, 0}, dt))
            return Printf("Cannot convert yyyy:%d mm:%d dd:%d to dateTime", year, month, day);
        return Printf("%2d.%2d.%d: %2d:%2d:%2d gtm: %2.1f", day, month, year, hh, mm, ss, zone);
    }
    auto temp = [&](size_t pos) {
        return RawToCelsius(static_cast<uint16_t>(HexIntAt(text, pos, 3)));
    };
    return Printf("t1=%3.5f, t2=%3.5f, t3=%3.5f", temp(10), temp(13), temp(16));
}

std::string SheetText(const std::string& text) {
    int64_t v = 0;
    if (!TryParseHex(text, v) || v > 0xFFFF) throw EDecodeError("Not a 16-bit number: " + text);
    return Printf("t=%3.5f", RawToCelsius(static_cast<uint16_t>(v)));
}

struct TDecodeArgs {
    std::string text;
    std::string as;
    std::string marker = "=";
    bool withSerial = false;
    bool json = false;
};

TJson DecodeAs(const TDecodeArgs& a) {
    if (a.as == "header") {
        RFirmware f;
        DecodeHeader(a.text, f);
        return ToJson(f);
    }
    if (a.as == "clock-a" || a.as == "clock-b") {
        RDateTime r;
        (a.as == "clock-a" ? DecodeClockReplyA : DecodeClockReplyB)(a.text, a.marker, r);
        return ToJson(r);
    }
    if (a.as == "measurement") {
        TMereni m;
        // The decoder reads the fields after the reply's "=".
        const bool ok = DecodeMeasurementReply(
            a.text.find('=') != std::string::npos ? TextAfter("=", a.text) : a.text, m);
        TJson j = ToJson(m);
        j["Result"] = ok;
        return j;
    }
    TMereni m;
    TFormatSettings fs;
    DecodeDataLine(a.text, m, a.withSerial, fs);
    return ToJson(m);
}

int RunDecode(const TDecodeArgs& a) {
    try {
        if (a.as.empty() || a.as == "sheet") {
            const std::string out = a.as.empty() ? TestTabText(a.text) : SheetText(a.text);
            if (a.json)
                std::cout << TJson{{"text", out}}.dump() << "\n";
            else
                std::cout << out << "\n";
            return 0;
        }
        const TJson j = DecodeAs(a);
        std::cout << (a.json ? j.dump(2) + "\n" : ToLines(j));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

} // namespace

void AddDecodeCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TDecodeArgs>();
    auto* sub = app.add_subcommand("decode", "Decode a logger reply or a data line");
    sub->add_option("TEXT", args->text, "The reply or line to decode")->required();
    sub->add_option("--as", args->as, "Decoder to use (default: what the test field shows)")
        ->check(
            CLI::IsMember({"header", "clock-a", "clock-b", "measurement", "data-line", "sheet"}));
    sub->add_option("--marker", args->marker, "Marker before a clock's date (clock-a, clock-b)");
    sub->add_flag("--with-serial", args->withSerial, "The data line has a serial column");
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = RunDecode(*args); });
}

} // namespace nuvar::cli
