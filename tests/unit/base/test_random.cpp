// The process-wide ISAAC generator: published vectors, the byte cursor,
// stirring in entropy, and concurrent draws.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/random.h"

namespace {

using Batch = std::array<uint32_t, 256>;

uint32_t le_word(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

Batch next_batch()
{
    std::array<uint8_t, 1024> bytes;
    tarvex_rand_bytes(bytes.data(), bytes.size());
    Batch batch;
    for (size_t i = 0; i < batch.size(); ++i) batch[i] = le_word(&bytes[4 * i]);
    return batch;
}

// The batches an all-zero seed produces, from a fresh cursor.
std::vector<Batch> zero_seed_batches(size_t count)
{
    tarvex_rand_reseed_for_testing(nullptr, 0);
    std::vector<Batch> batches;
    for (size_t i = 0; i < count; ++i) batches.push_back(next_batch());
    return batches;
}

}  // namespace

TEST(Random, ZeroSeedMatchesReferenceVectors)
{
    // The reference program's initialisation makes the first batch itself and
    // prints from the second; here the first draw makes the first batch.
    const auto batches = zero_seed_batches(2);
    EXPECT_EQ(batches[0][0], 0xe76dd339u);
    EXPECT_EQ(batches[0][1], 0xd91aa738u);
    EXPECT_EQ(batches[0][2], 0xd32956e5u);
    EXPECT_EQ(batches[0][3], 0xa264e933u);
    EXPECT_EQ(batches[1][0], 0xf650e4c8u);
    EXPECT_EQ(batches[1][1], 0xe448e96du);
    EXPECT_EQ(batches[1][2], 0x98db2fb4u);
    EXPECT_EQ(batches[1][3], 0xf5fad54fu);
}

TEST(Random, DrawsAreLittleEndianAndCrossBatchesSeamlessly)
{
    const auto batches = zero_seed_batches(2);

    tarvex_rand_reseed_for_testing(nullptr, 0);
    EXPECT_EQ(tarvex_rand_getu(), batches[0][0]);
    EXPECT_EQ(tarvex_rand_getlu(), uint64_t{batches[0][1]} | uint64_t{batches[0][2]} << 32);

    // 12 bytes used; 1,008 more leave the cursor 4 bytes before the end, so
    // the next eight-byte draw takes the last word and the new batch's first.
    std::vector<uint8_t> skip(1008);
    tarvex_rand_bytes(skip.data(), skip.size());
    EXPECT_EQ(tarvex_rand_getlu(), uint64_t{batches[0][255]} | uint64_t{batches[1][0]} << 32);
    EXPECT_EQ(tarvex_rand_getu(), batches[1][1]);
}

TEST(Random, AddStartsAFreshBatch)
{
    const auto batches = zero_seed_batches(4);

    // Zero bytes leave the state alone, so the effect of the cursor reset
    // and of the batches made every 1,024 added bytes shows in the vectors.
    struct Case {
        size_t added;
        size_t expected_batch;
    } cases[] = {{0, 1}, {16, 1}, {1023, 1}, {1024, 2}, {2048, 3}};
    for (const Case& c : cases) {
        tarvex_rand_reseed_for_testing(nullptr, 0);
        EXPECT_EQ(tarvex_rand_getu(), batches[0][0]);
        std::vector<uint8_t> zeros(c.added);
        tarvex_rand_add(zeros.data(), zeros.size());
        EXPECT_EQ(tarvex_rand_getu(), batches[c.expected_batch][0]) << c.added << " bytes added";
    }

    // Real bytes change what comes next, wherever the cursor stood.
    const uint8_t entropy[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    tarvex_rand_reseed_for_testing(nullptr, 0);
    tarvex_rand_getu();
    tarvex_rand_add(entropy, sizeof entropy);
    const Batch after_short_draw = next_batch();
    tarvex_rand_reseed_for_testing(nullptr, 0);
    next_batch();
    tarvex_rand_add(entropy, sizeof entropy);
    EXPECT_EQ(next_batch(), after_short_draw);
    EXPECT_NE(after_short_draw, batches[1]);
}

TEST(Random, EntropyGatherStirsTheState)
{
    const auto batches = zero_seed_batches(2);
    tarvex_rand_reseed_for_testing(nullptr, 0);
    next_batch();
    EXPECT_EQ(entropy_gather(), 1);
    EXPECT_NE(next_batch(), batches[1]);
}

TEST(Random, DoubleStaysWithinTheUnitInterval)
{
    struct Case {
        uint64_t bits;
        double expected;
    } cases[] = {
        {0, 0.0},
        {uint64_t{1} << 63, 0.0},  // the top bit is ignored
        {uint64_t{1} << 62, 0.5},
        {~uint64_t{0}, 0x1.fffffffffffffp-1},  // would round to 1.0
        {(uint64_t{1} << 63) - 512, 0x1.fffffffffffffp-1},
    };
    for (const Case& c : cases) EXPECT_EQ(tarvex_rand_bits_to_double(c.bits), c.expected) << c.bits;

    for (int i = 0; i < 10000; ++i) {
        const double d = tarvex_rand_getd();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

TEST(Random, ConcurrentDrawsShareOneStream)
{
    // Four threads draw four batches' worth between them: with the state
    // guarded, every word of those batches is handed out exactly once.
    const auto batches = zero_seed_batches(4);
    std::vector<uint32_t> expected;
    for (const Batch& b : batches) expected.insert(expected.end(), b.begin(), b.end());

    tarvex_rand_reseed_for_testing(nullptr, 0);
    std::vector<std::vector<uint32_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& mine : drawn) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 256; ++i) mine.push_back(tarvex_rand_getu());
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint32_t> all;
    for (const auto& mine : drawn) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}
