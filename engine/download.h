// TDownload, the memory steps on the engine core: the pointers and the bookmark, the date
// search's reads, and the block reads of a download with its checks, its resume point and its
// data file. The state that outlives one call (the decoder, the block starts of the last
// download) is the core's.
#pragma once

#include "engine/engine_core.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nuvar {

class TDownload {
public:
    explicit TDownload(TEngineCore& core) : c(core) {}

    bool GotoAddress(uint32_t addr);
    bool ReadFinalPointer(TCapRec& rec);
    bool ReadBookmark(TCapRec& rec);
    // The address of a "P" or "B" reply, read until two readings of the exact form agree.
    bool ReadAgreedAddress(char command, uint32_t& out);
    // "S=$" with the address, confirmed by the exact reply.
    bool SetPointer(uint32_t at);
    // The address set (six hexadecimal digits), empty when none was.
    // At `at` when given (the end of what a download read), else at the end pointer.
    std::string SetCreateBookmark(bool report, std::optional<uint32_t> at = std::nullopt);
    // The last date record at or before addr (0 when there is none); false when the memory
    // could not be read.
    bool FindDateBefore(uint32_t addr, uint32_t& out);
    // `resumable`: a download of its own (not the memory scan or a block read again), which
    // may go on from where a broken-off download of the same logger stopped.
    void ReadMemory(bool infoOnly, uint32_t startAddr, TCapRec& rec, bool resumable = false);
    void ConfigureDecoder(bool infoOnly);
    // The host did not get every block: read again only the blocks its data lines lack.
    void ReadMissingBlocks();
    // Another logger was found at the end of a download: nothing of the pass is kept.
    void EndSwappedPass(TCapRec& rec);
    // False when the file was not written; `error` says why when the write failed (it stays
    // empty when the host did not commit every record and is left to write it).
    bool SaveDataFile(int32_t serialNumber, std::string& error);

private:
    struct TReadState;
    struct TCellSeen;
    enum class TCellCheck : uint8_t { Same, Differs, NoAnswer };

    uint32_t SkipErasedStretch(uint32_t from, uint32_t to);
    bool ReadLoopGoesOn(const TReadState& s) const;
    bool RestartBlock(TReadState& s);
    void CommitBlock(TReadState& s);
    void DropPending(TReadState& s);
    // `unchecked`: a point was found but the logger did not answer the reads that check it.
    bool FindResumePoint(uint32_t start, uint32_t last, TResumePoint& out, bool& unchecked);
    // Reads the cell at addr again in the form of text and compares.
    TCellCheck CheckCell(uint32_t addr, const std::string& text);
    void KeepResumePoint(const TReadState& s, bool complete);
    void FinishDownload(TReadState& s, TCapRec& rec);

    TEngineCore& c;
};

} // namespace nuvar
