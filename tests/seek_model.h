// The date search driven straight against the simulator's logger model, without adapter or
// thread: every command it sends is counted, and a fault can be put on chosen commands.
#pragma once

#include "core/datetime.h"
#include "core/decode.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/seek.h"
#include "sim/logger.h"

#include <functional>
#include <string>
#include <vector>

namespace nuvar::seektest {

class TModelPort {
public:
    TModelPort(const sim::TSimLoggerDef& def, TDateTime pcNow) : logger(def, pcNow), now(pcNow) {}

    TSeekPort Port() {
        TSeekPort p;
        p.Command = [this](const std::string& cmd, std::string& reply) {
            return Send(cmd, reply) ? xFinal : xTimeOut;
        };
        // As the engine's: each command repeated until answered, a few times.
        p.GotoAddress = [this](uint32_t a) {
            std::string r;
            const std::string h = Hex6(a);
            return Retried("S=$" + h, r) && Retried("S", r) &&
                   TextAfter("=", r).find(h) != std::string::npos;
        };
        p.ReadFinalPointer = [this](TCapRec& rec) {
            std::string r;
            if (!Retried("P", r)) return false;
            rec.Addr = rec.LastAddress = static_cast<uint32_t>(DecodeAddressReply(r));
            if (!Retried("C", r)) return false;
            RDateTime c;
            DecodeClockReplyA(r, "=", c);
            rec.FirstEvent = rec.LastEvent = RDateTimeToDateTime(c);
            rec.Result = c.Result && rec.LastEvent > 0;
            return rec.Result;
        };
        p.Message = [this](const std::string& t) { messages.push_back(t); };
        p.Stopped = [this] { return stopAfter > 0 && commands >= stopAfter; };
        return p;
    }

    bool Send(const std::string& cmd, std::string& reply) {
        ++commands;
        sent.push_back(cmd);
        if (fail && fail(cmd, commands)) {
            reply.clear();
            return false;
        }
        const sim::TSimReply r = logger.Command(cmd, now);
        reply = r.Text;
        return !r.NoAnswer && !reply.empty();
    }

    bool Retried(const std::string& cmd, std::string& reply) {
        for (int i = 0; i < 5; ++i)
            if (Send(cmd, reply)) return true;
        return false;
    }

    bool SawMessage(const std::string& prefix) const {
        for (const auto& m : messages)
            if (m.rfind(prefix, 0) == 0) return true;
        return false;
    }

    sim::TSimLogger logger;
    TDateTime now;
    int commands = 0;
    int stopAfter = 0;
    std::vector<std::string> sent, messages;
    // True: the command (the n-th sent) is not answered.
    std::function<bool(const std::string& cmd, int n)> fail;
};

} // namespace nuvar::seektest
