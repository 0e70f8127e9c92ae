// decode: the test field of the main window on the command line, and each reply decoder by name.
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/test_field.h"
#include "core/text.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string_view>

namespace nuvar::cli {

namespace {

// text is the required positional argument. An empty as means the test field's own decoding.
// marker goes to the clock decoders, and withSerial applies only to data-line.
struct TDecodeArgs {
    std::string text;
    std::string as;
    std::string marker = "=";
    bool withSerial = false;
    bool json = false;
};

// The form the test field decodes: "@DD" and a date record's digits, or "@D" and a
// measurement's hexadecimal digits; anything else would show numbers made of nothing.
bool IsRecordText(std::string_view t) {
    // Needs at least 19 characters. "@DD" must be followed by 14 decimal digits at 3..16 and 2 hex
    // digits at 17..18; otherwise "@D" must be followed by 17 hex digits at 2..18. Characters past
    // 19 are not checked.
    if (t.size() < 19 || !t.starts_with("@D")) return false;
    // Each byte is cast to unsigned char before the ctype test, since a negative char value is not
    // a valid argument.
    auto all = [&](size_t from, size_t to, int (*is)(int)) {
        for (size_t i = from; i < to; ++i)
            if (!is(static_cast<unsigned char>(t[i]))) return false;
        return true;
    };
    if (t[2] == 'D') return all(3, 17, ::isdigit) && all(17, 19, ::isxdigit);
    return all(2, 19, ::isxdigit);
}

// Chooses the decoder by --as. "sheet" is handled in RunDecode, so everything not named here,
// which IsMember limits to "data-line", falls through to the data-line decoder at the end.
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
    // DecodeDataLine gives no success flag, so a date that converts to null JSON is taken as the
    // sign that the text was no data line.
    if (DateTimeJson(m.dateTime).is_null())
        throw std::runtime_error("Not a data line (no date and time): " + a.text);
    return ToJson(m);
}

int RunDecode(const TDecodeArgs& a) {
    try {
        // The default decoding and "sheet" both print a field text; only the default checks the
        // record form first.
        if (a.as.empty() || a.as == "sheet") {
            if (a.as.empty() && !IsRecordText(a.text))
                throw std::runtime_error("Not a logger record (\"@D\" and 17 digits): " + a.text);
            const std::string out = a.as.empty() ? TestFieldText(a.text) : SheetFieldText(a.text);
            // The field functions report failure as text starting "Cannot convert", which is
            // turned into an error here so the exit code is 1.
            if (out.starts_with("Cannot convert")) throw std::runtime_error(out);
            if (a.json)
                std::cout << TJson{{"text", out}}.dump() << "\n";
            else
                std::cout << out << "\n";
            return 0;
        }
        const TJson j = DecodeAs(a);
        // Text output is the JSON flattened into lines by ToLines.
        std::cout << (a.json ? j.dump(2) + "\n" : ToLines(j));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        // Every decoding failure, including a usage error thrown above, goes to stderr with exit
        // code 1.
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
