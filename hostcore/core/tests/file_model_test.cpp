// Random sequences of write/seek/read/setEnd/flush on every kind of file, checked step by step
// against a sparse in-memory model of a byte file.
#include "core/buffered_file.h"
#include "core/exception.h"
#include "core/file.h"
#include "core/memory_file.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/temp_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unwritten bytes (gaps, extensions) are zeros.
struct Model {
    // Only nonzero bytes are stored, and a missing key reads as zero. This keeps the model small
    // even for offsets past 4 GiB.
    std::map<std::uint64_t, char> bytes;
    std::uint64_t size = 0;
    // pos may lie beyond size after a seek. Nothing changes until a write or setEnd.
    std::uint64_t pos = 0;

    // Overwrites from pos, advances pos and raises size to pos. Example: size 10, pos 20, write 3
    // gives pos 23 and size 23, and bytes 10 to 19 read as zeros because the map has no keys
    // there.
    std::uint64_t write(const std::string& data) {
        if (data.empty()) return 0;  // an empty write does not extend the file
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Writing a zero erases any key held there, so a zero overwriting old data reads back
            // as zero.
            if (data[i] != 0)
                bytes[pos + i] = data[i];
            else
                bytes.erase(pos + i);
        }
        pos += data.size();
        size = std::max(size, pos);
        return data.size();
    }
    std::string read(std::uint64_t length) {
        std::string out;
        // Reading at or past size returns nothing and leaves pos where it is.
        if (pos >= size) return out;
        std::uint64_t n = std::min(length, size - pos);
        out.assign(n, '\0');
        // The buffer starts as zeros, and only stored keys in the range pos to pos+n are copied
        // over it.
        for (auto it = bytes.lower_bound(pos); it != bytes.end() && it->first < pos + n; ++it) out[it->first - pos] = it->second;
        pos += n;
        return out;
    }
    std::uint64_t seek(std::int64_t offset, int origin) {
        // Any origin other than current or end counts from 0.
        std::int64_t base = origin == core::kSeekCurrent ? static_cast<std::int64_t>(pos)
                            : origin == core::kSeekEnd   ? static_cast<std::int64_t>(size)
                                                         : 0;
        std::int64_t target = base + offset;
        // A negative target lands at 0 instead of failing.
        pos = target < 0 ? 0 : static_cast<std::uint64_t>(target);
        return pos;
    }
    std::uint64_t setEnd() {
        // Stored bytes at or after pos are dropped, so extending again later reads zeros there,
        // not old data. setEnd also grows size when pos is past it.
        bytes.erase(bytes.lower_bound(pos), bytes.end());
        size = pos;
        return size;
    }
};

struct Options {
    Options(std::uint64_t s, int n = 300, std::uint64_t b = 0, std::uint64_t w = 40000)
        : seed(s), steps(n), base(b), spread(w) {}
    std::uint64_t seed;
    int steps = 300;
    std::uint64_t base = 0;        // offsets are drawn around this point
    std::uint64_t spread = 40000;  // ... within this distance
    // Called after every step; lets temporary-file runs check where their content lives.
    std::function<void(const std::string& op, std::uint64_t length)> observe;
};

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    // About a quarter of the bytes are forced to zero, so writes often hit the model's erase path.
    for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256);
    return s;
}

std::uint64_t randomLength(std::mt19937_64& rng) {
    // Four equally likely scales, below 8, 100, 5000 and 20000, so lengths include 0, small runs
    // and runs larger than several buffer blocks.
    switch (rng() % 4) {
        case 0: return rng() % 8;
        case 1: return rng() % 100;
        case 2: return rng() % 5000;
        default: return rng() % 20000;
    }
}

// The file and the model are driven from one seeded generator, and each call's result is compared.
// The first mismatch aborts the run, and SCOPED_TRACE names the seed and step. Out of ten draws,
// three write, three read, three seek and one truncates or flushes.
void runModel(core::IFile& file, Model& model, const Options& options) {
    std::mt19937_64 rng(options.seed);
    // With a nonzero base both start there, so the operations gather around it, for example just
    // below 4 GiB.
    if (options.base) {
        ASSERT_EQ(file.seek(static_cast<std::int64_t>(options.base), core::kSeekBegin), model.seek(static_cast<std::int64_t>(options.base), 1));
    }
    for (int step = 0; step < options.steps; ++step) {
        SCOPED_TRACE("seed " + std::to_string(options.seed) + " step " + std::to_string(step));
        switch (rng() % 10) {
            case 0: case 1: case 2: {
                std::string data = randomBytes(rng, randomLength(rng));
                ASSERT_EQ(file.write(data.data(), data.size()), model.write(data));
                if (options.observe) options.observe("write", data.size());
                break;
            }
            case 3: case 4: case 5: {
                std::uint64_t length = randomLength(rng);
                std::string expected = model.read(length);
                // 0x7f is not a byte the model expects by default, so a byte the file leaves
                // unfilled shows up instead of passing as a zero.
                std::string got(length, '\x7f');
                std::uint64_t n = file.read(got.data(), length);
                ASSERT_EQ(n, expected.size());
                // Cut to the count the file reported before comparing the contents.
                got.resize(n);
                ASSERT_EQ(got, expected);
                break;
            }
            case 6: case 7: case 8: {
                // A seek from the start comes about one time in three. The rest split roughly
                // evenly between current and end.
                int origin = (rng() % 3 == 0) ? core::kSeekBegin : (rng() % 2 ? core::kSeekCurrent : core::kSeekEnd);
                std::int64_t offset;
                if (origin == core::kSeekBegin)
                    offset = static_cast<std::int64_t>(options.base + rng() % options.spread) - (rng() % 20 == 0 ? static_cast<std::int64_t>(options.base) + 5 : 0);
                else
                    offset = static_cast<std::int64_t>(rng() % options.spread) - static_cast<std::int64_t>(options.spread / 2);
                ASSERT_EQ(file.seek(offset, origin), model.seek(offset, origin)) << "offset " << offset << " origin " << origin;
                if (options.observe) options.observe("seek", 0);
                break;
            }
            default:
                if (rng() % 2) {
                    ASSERT_EQ(file.setEnd(), model.setEnd());
                } else {
                    // Flush has no model step. Later reads check that it changed nothing.
                    file.flush();
                }
                break;
        }
    }
    // Everything reads back: the written regions and a few random windows.
    std::vector<std::uint64_t> probes = {options.base, model.size > 10 ? model.size - 10 : 0};
    for (auto& kv : model.bytes) {
        if (probes.size() > 40) break;
        probes.push_back(kv.first);
    }
    for (std::uint64_t at : probes) {
        file.seek(static_cast<std::int64_t>(at), core::kSeekBegin);
        model.seek(static_cast<std::int64_t>(at), core::kSeekBegin);
        // Each probe compares up to 30000 bytes read from that point.
        std::string expected = model.read(30000);
        std::string got(30000, '\x7f');
        got.resize(file.read(got.data(), got.size()));
        ASSERT_EQ(got, expected) << "at " << at;
    }
    // A final seek to the end must report exactly the model's size.
    ASSERT_EQ(file.seek(0, core::kSeekEnd), model.size);
}

// Returns the model's whole content, leaving its pos at the end.
std::string modelContent(Model& model) {
    model.seek(0, core::kSeekBegin);
    return model.read(model.size);
}

class FileModel : public ::testing::Test {
protected:
    void SetUp() override { coretest::useEnglish(); }
    coretest::TempDir dir;
};

TEST_F(FileModel, PosixFile) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        Model model;
        auto file = core::openFile(dir.wfile("plain" + std::to_string(seed)), 0x11a, 0);
        ASSERT_NO_FATAL_FAILURE(runModel(*file, model, {seed}));
        file->close();
        EXPECT_EQ(coretest::readAll(dir.file("plain" + std::to_string(seed))), modelContent(model));
    }
}

TEST_F(FileModel, BufferedFileOfSeveralBlockSizes) {
    // The third argument of openFile ranges from tiny and odd sizes up to 65536, so operations
    // often cross block edges.
    for (std::uint64_t block : {8ull, 64ull, 100ull, 4096ull, 65536ull}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("block " + std::to_string(block));
            Model model;
            std::string name = "buf" + std::to_string(block) + "_" + std::to_string(seed);
            auto file = core::openFile(dir.wfile(name), 0x11a, block);
            // Adding block to the seed gives each size its own operation sequence.
            ASSERT_NO_FATAL_FAILURE(runModel(*file, model, {seed * 100 + block}));
            file->close();
            EXPECT_EQ(coretest::readAll(dir.file(name)), modelContent(model));
        }
    }
}

TEST_F(FileModel, MemoryFile) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        Model model;
        // There is no disk file to compare, so the run's own checks are the whole test.
        core::MemoryFile file(seed * 1000);
        ASSERT_NO_FATAL_FAILURE(runModel(file, model, {seed + 7000}));
    }
}

// Where a temporary file's content must live, by the rules of spilling.
struct SpillModel {
    // opened turns true at the first observed operation. onDisk tells whether the spill file must
    // exist, and once set it never clears.
    std::uint64_t limit;
    bool opened = false;
    bool onDisk = false;
};

TEST_F(FileModel, TempFileWithSpillLimits) {
    for (std::uint64_t limit : {0ull, 100ull, 8192ull}) {
        for (std::uint64_t buffer : {0ull, 512ull}) {
            for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE("limit " + std::to_string(limit) + " buffer " + std::to_string(buffer));
                Model model;
                auto file = core::createTempFile(limit, buffer);
                const std::string path = core::toMultibyte(file->name());
                SpillModel spill{limit};
                Options options{seed * 31 + limit + buffer};
                // A 12000 spread keeps many positions below the 8192 limit, so the in-memory phase
                // lasts longer.
                options.spread = limit == 8192 ? 12000 : 40000;
                // A first write goes to disk only if it is longer than the limit. A later write
                // spills once pos passes the limit: with limit 100, writing 50 stays in memory,
                // then seeking to 90 and writing 20 leaves pos at 110 and spills. If a seek comes
                // first, the content is on disk only when the limit is 0.
                options.observe = [&](const std::string& op, std::uint64_t length) {
                    if (op == "write") {
                        if (!spill.opened) {
                            spill.opened = true;
                            spill.onDisk = length > limit;
                        } else if (!spill.onDisk && model.pos > limit) {
                            spill.onDisk = true;
                        }
                    } else if (!spill.opened) {
                        spill.opened = true;
                        spill.onDisk = limit == 0;
                    }
                    // The spill file must exist exactly when the model says the content is on
                    // disk.
                    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, spill.onDisk) << op;
                };
                ASSERT_NO_FATAL_FAILURE(runModel(*file, model, options));
                file->close();
                // Closing must remove the spill file.
                EXPECT_NE(::access(path.c_str(), F_OK), 0) << "spill file left behind";
            }
        }
    }
}

TEST_F(FileModel, OffsetsBeyondFourGiB) {
    // Sparse files: only the written pages take disk space.
    const std::uint64_t base = (1ull << 32) - 30000;
    {
        Model model;
        auto file = core::openFile(dir.wfile("big-plain"), 0x11a, 0);
        Options options{99, 150, base, 60000};
        ASSERT_NO_FATAL_FAILURE(runModel(*file, model, options));
        // The plain run must end with size past 4 GiB, so the later stat checks a really large
        // file.
        EXPECT_GT(model.size, 1ull << 32);
        file->close();
    }
    for (std::uint64_t block : {64ull, 4096ull}) {
        Model model;
        auto file = core::openFile(dir.wfile("big-buf" + std::to_string(block)), 0x11a, block);
        Options options{block, 150, base, 60000};
        ASSERT_NO_FATAL_FAILURE(runModel(*file, model, options));
        file->close();
    }
    for (std::uint64_t limit : {0ull, 100ull, 8192ull}) {
        Model model;
        auto file = core::createTempFile(limit, 1024);
        Options options{limit + 5, 150, base, 60000};
        ASSERT_NO_FATAL_FAILURE(runModel(*file, model, options));
        file->close();
    }
    struct stat st;
    ASSERT_EQ(::stat(dir.file("big-plain").c_str(), &st), 0);
    EXPECT_GT(static_cast<std::uint64_t>(st.st_size), 1ull << 32);
    // st_blocks counts 512-byte units. Less than 64 MiB allocated for a file over 4 GiB shows that
    // the file is sparse.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64ull << 20);
}

}  // namespace
