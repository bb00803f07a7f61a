// Verifying a 200 MiB installer's minisign signature against the minisign tool itself on the same
// file, in the same run. Target: at most 1.5 times the tool's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/version/signature.h"
#include "ratio.h"

namespace {

// Holds a temporary folder with a 200 MiB file, its signature and the public key. ok stays false
// unless both key generation and signing succeed, and then both benchmarks skip.
struct Fixture {
  std::string dir, file, sig, pub_b64;
  bool ok = false;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-sigbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    file = dir + "/setup.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::mt19937_64 rng(1);
      // 200 blocks of 1 MiB, filled eight bytes at a time from a generator seeded with 1, so the
      // file is the same on every run.
      std::string block(1 << 20, '\0');
      for (int i = 0; i < 200; ++i) {
        for (size_t k = 0; k < block.size(); k += 8) {
          uint64_t v = rng();
          std::memcpy(block.data() + k, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // The folder is single-quoted for the shell commands below.
    std::string q = "'" + dir + "'";
    if (std::system(("minisign -G -W -p " + q + "/k.pub -s " + q + "/k.key >/dev/null 2>&1").c_str()) != 0)
      return;
    if (std::system(
            ("minisign -S -s " + q + "/k.key -m " + q + "/setup.bin >/dev/null 2>&1 </dev/null").c_str()) !=
        0)
      return;
    // The whole signature file and the whole public key file are encoded exactly as read.
    sig = base64_of(read(dir + "/setup.bin.minisig"));
    pub_b64 = base64_of(read(dir + "/k.pub"));
    ok = true;
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Packs each byte into bits and emits one character per six bits while six remain. Leftover bits
  // are shifted up into a last character, with no '=' padding. E.g. one byte gives two characters,
  // three bytes give four.
  static std::string base64_of(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int n = 0;
    for (unsigned char c : s) {
      bits = bits << 8 | c;
      n += 8;
      while (n >= 6) out += a[(bits >> (n -= 6)) & 63];
    }
    if (n) out += a[(bits << (6 - n)) & 63];
    return out;
  }
};

Fixture& fixture() {
  // Built on first use and shared by both benchmarks, so the file is written and signed once.
  static Fixture f;
  return f;
}

void BM_VerifyMinisignFile(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign is not installed");
    return;
  }
  for (auto _ : state) {
    auto r = kv::verify_minisign_file(f.file, f.sig, f.pub_b64);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (200 << 20));
}
BENCHMARK(BM_VerifyMinisignFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignTool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign is not installed");
    return;
  }
  // Each iteration starts the tool as a new process, so its time includes process start-up.
  std::string cmd = "minisign -V -q -p '" + f.dir + "/k.pub' -m '" + f.file + "' >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (200 << 20));
}
BENCHMARK(BM_MinisignTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The names carry /real_time because both benchmarks use real time.
  return kv::bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_VerifyMinisignFile/real_time", "BM_MinisignTool/real_time",
                                         "verify_minisign_file / minisign -V", 1.5},
                                    });
}
