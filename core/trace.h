// The developer trace: one process-wide sink that the link, the engine and the simulator write
// free-text lines to, one line per call with a UTC time stamp and the source. Nothing reads it
// back. It is off by default; while off, TraceOn is one atomic load and TraceLine formats
// nothing, so callers that build costly lines ask TraceOn first.
//
// Where it goes is a target text: "" or "0" off, "1" or "stderr" standard error, anything else
// a file that lines are appended to. Until a target is set, the first use reads it from the
// environment (TraceTargetFromEnvironment), so every program and test honours NUVAR_TRACE.
// Threads: every function may be called from any thread; lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nuvar {

enum class TTraceSource : uint8_t { tsLink, tsEngine, tsSim };
using enum TTraceSource;
std::string_view EnumName(TTraceSource v);

bool TraceOn();
// "2026-12-17T16:48:10.123Z engine text"; a CR or LF inside text is written as \r or \n so
// that a call stays one line.
void TraceLine(TTraceSource source, std::string_view text);

// Switches the sink to `target`. False, with the reason in `error`, when the file cannot be
// opened for appending; the trace is then off.
bool SetTraceTarget(std::string_view target, std::string* error = nullptr);

// NUVAR_TRACE, else the older names NUVAR_SIM_TRACE and NUVAR_ENGINE_TRACE, which now switch
// the whole trace; empty when none is set. `lookUp` reads a variable (std::getenv when empty).
using TEnvLookUp = std::function<const char*(const char*)>;
std::string TraceTargetFromEnvironment(const TEnvLookUp& lookUp = {});
// A command-line option beats the environment, the environment beats the setting.
std::string ChooseTraceTarget(std::string_view option, std::string_view setting,
                              const TEnvLookUp& lookUp = {});
// SetTraceTarget(ChooseTraceTarget(option, setting)): how a program starts its trace.
bool StartTrace(std::string_view option, std::string_view setting, std::string* error = nullptr);

} // namespace nuvar
