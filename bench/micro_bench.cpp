// Micro-benchmarks: the AES block functions and key schedules, and the
// record builders with the text conversion that feeds them.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "profile/latin1.h"
#include "profile/record_encoder.h"

namespace {

// The record builders the tests use (their messages: standard error).
RECORD_ENCODER& encoder() {
    // Built on the first call and shared by the builder benchmarks, so after that a pass pays only
    // for the check that it exists.
    static RECORD_ENCODER stEncoder(stdSink());
    return stEncoder;
}

const aes_08t aucKey32[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                              0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                              0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// ---------------------------------------------------------------------------
// Key schedules, for each key length (bytes as the argument).

void BM_EncKey(benchmark::State& state) {
    const auto uiLen = static_cast<unsigned>(state.range(0));
    aes_ctx cx;
    for (auto _ : state) {
        // DoNotOptimize keeps the returned value in use, and ClobberMemory makes the compiler
        // treat the schedule in cx as read, so the work cannot be dropped.
        benchmark::DoNotOptimize(aes_enc_key(aucKey32, uiLen, &cx));
        benchmark::ClobberMemory();
    }
}
// Each Arg registers a case of its own, whose value the function reads as state.range(0).
BENCHMARK(BM_EncKey)->Arg(16)->Arg(24)->Arg(32);

void BM_DecKey(benchmark::State& state) {
    const auto uiLen = static_cast<unsigned>(state.range(0));
    aes_ctx cx;
    for (auto _ : state) {
        benchmark::DoNotOptimize(aes_dec_key(aucKey32, uiLen, &cx));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DecKey)->Arg(16)->Arg(24)->Arg(32);

// ---------------------------------------------------------------------------
// Block functions: one block, and a 64 KiB chunk in place (how the tool
// encrypts), for each key length, on the path this process chose
// (VELMORA_AES=table for the tables).

void BM_EncBlock(benchmark::State& state) {
    aes_ctx cx;
    // The schedule is set up before the loop, so only the block function is timed.
    aes_enc_key(aucKey32, static_cast<unsigned>(state.range(0)), &cx);
    aes_08t aucBlk[16] = {};
    for (auto _ : state) {
        aes_enc_blk(aucBlk, aucBlk, &cx);  // chained: each block depends on the last
        benchmark::DoNotOptimize(aucBlk);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_EncBlock)->Arg(16)->Arg(24)->Arg(32);

void BM_DecBlock(benchmark::State& state) {
    aes_ctx cx;
    aes_dec_key(aucKey32, static_cast<unsigned>(state.range(0)), &cx);
    aes_08t aucBlk[16] = {};
    for (auto _ : state) {
        // The result is the next input, as in BM_EncBlock, so one block must finish before the
        // next and the time is the latency of a single block.
        aes_dec_blk(aucBlk, aucBlk, &cx);
        benchmark::DoNotOptimize(aucBlk);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_DecBlock)->Arg(16)->Arg(24)->Arg(32);

void BM_EncChunk64K(benchmark::State& state) {
    aes_ctx cx;
    aes_enc_key(aucKey32, static_cast<unsigned>(state.range(0)), &cx);
    // Filled once and then encrypted in place again and again, so each pass starts from the last
    // one's output and no refill is timed.
    std::vector<aes_08t> vChunk(64 * 1024, 0x5A);
    for (auto _ : state) {
        // The third argument counts blocks, not bytes: 65536 / 16 = 4096.
        aes_enc_blks(vChunk.data(), vChunk.data(), vChunk.size() / 16, &cx);
        benchmark::DoNotOptimize(vChunk.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vChunk.size()));
}
BENCHMARK(BM_EncChunk64K)->Arg(16)->Arg(24)->Arg(32);

// ---------------------------------------------------------------------------
// Record builders, each with a typical value.

template <typename Build>
void vRunBuilder(benchmark::State& state, Build build) {
    for (auto _ : state) {
        // Starts at 0 in each pass, so no call sees the length left by the last one. pb below also
        // lives for one pass only, so its destruction is part of the time.
        UINT uiLen = 0;
        ByteBuf pb = build(&uiLen);
        benchmark::DoNotOptimize(pb.get());
        benchmark::DoNotOptimize(uiLen);
    }
}

void BM_BuildBoolean(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildParameterTlv("Backlight", "boolean", "true", pui); });
}
BENCHMARK(BM_BuildBoolean);

void BM_BuildInteger(benchmark::State& state) {
    // The number goes in as text, like the values in a profile document, so any conversion the
    // builder does is timed too.
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildParameterTlv("SipPort", "integer", "5061", pui); });
}
BENCHMARK(BM_BuildInteger);

void BM_BuildString(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) {
        return encoder().pbBuildParameterTlv("SipRegistrar", "string", "sip.provider.example", pui);
    });
}
BENCHMARK(BM_BuildString);

// A string parameter whose value needs the three-byte length form.
void BM_BuildLongString(benchmark::State& state) {
    // Made once outside the loop; the lambda may hold it by reference because vRunBuilder returns
    // before it is destroyed.
    const std::string sValue(900, 'v');
    vRunBuilder(state, [&sValue](UINT* pui) {
        return encoder().pbBuildParameterTlv("Notice", "string", sValue.c_str(), pui);
    });
}
BENCHMARK(BM_BuildLongString);

void BM_BuildSymbolic(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) {
        return encoder().pbBuildSymbolicParameterTlv("TimeZone", "symb_item", "tz", "Europe/Berlin", pui);
    });
}
BENCHMARK(BM_BuildSymbolic);

void BM_BuildArrayElement(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildArrayParameterTlv("Codecs", "string", "G722", pui); });
}
BENCHMARK(BM_BuildArrayElement);

// The array record around gathered elements (argument: number of integer
// elements of 6 bytes each).
void BM_BuildArray(benchmark::State& state) {
    std::vector<BYTE> vGathered;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // A tag, the length 4 and four value bytes ending in i, so element 3 ends in 0, 0, 0, 3.
        // The cases of 3 and 100 elements gather 18 and 600 bytes.
        const BYTE aucElem[6] = {INTEGER_TAG, 4, 0, 0, 0, static_cast<BYTE>(i)};
        vGathered.insert(vGathered.end(), aucElem, aucElem + 6);
    }
    const char* pcGathered = reinterpret_cast<const char*>(vGathered.data());
    const UINT uiGathered = static_cast<UINT>(vGathered.size());
    // The value here is binary with zero bytes in it, so its end cannot be found as in a text and
    // its length goes in through pui. The lambda sets it on each pass because vRunBuilder has just
    // cleared it to 0.
    vRunBuilder(state, [pcGathered, uiGathered](UINT* pui) {
        *pui = uiGathered;
        return encoder().pbBuildParameterTlv("SpeedDial", "array", pcGathered, pui);
    });
}
BENCHMARK(BM_BuildArray)->Arg(3)->Arg(100);

// This and the four after it time the special settings, whose builders take neither a name nor a
// class, only the value text and the length pointer.
void BM_BuildVersion(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildVersionTlv("2.6", pui); });
}
BENCHMARK(BM_BuildVersion);

void BM_BuildMacAddress(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildMacAddressTlv("00:1a:e8:4c:02:7f", pui); });
}
BENCHMARK(BM_BuildMacAddress);

void BM_BuildActivationCode(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildActivationCodeTlv("7Q4K-92XM-LD3P", pui); });
}
BENCHMARK(BM_BuildActivationCode);

void BM_BuildProfileName(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildProfileNameTlv("Office reception", pui); });
}
BENCHMARK(BM_BuildProfileName);

void BM_BuildReboot(benchmark::State& state) {
    vRunBuilder(state, [](UINT* pui) { return encoder().pbBuildRebootTlv("true", pui); });
}
BENCHMARK(BM_BuildReboot);

// ---------------------------------------------------------------------------
// The text conversion every value goes through.

void BM_ConvertText(benchmark::State& state) {
    // "Koln Empfang" with o-umlaut as UTF-8, as the parser delivers it.
    const xmlChar* xText = reinterpret_cast<const xmlChar*>("K\xC3\xB6ln Empfang 1234");
    BYTE aucBuf[MAX_TEXT_LEN + 1];
    for (auto _ : state) {
        // The o-umlaut is two bytes in UTF-8 and one in ISO-8859-1, so 18 bytes of input stand for
        // 17 characters. sizeof gives the full capacity only because aucBuf is an array here, not
        // a pointer.
        benchmark::DoNotOptimize(iStrConvUtf8ToIso8859_1(stdSink(), xText, aucBuf, sizeof aucBuf));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertText);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global. The
// BENCHMARK lines register their cases before it runs, during static initialization.
BENCHMARK_MAIN();
