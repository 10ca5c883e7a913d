// The process-wide ISAAC generator (256-word state).  Output is handed out
// byte by byte from the current batch through a cursor; the state is created
// on first use and every add or draw runs under one lock.

#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/msgs.h"

namespace {

constexpr size_t kWords = 256;
constexpr size_t kBytes = kWords * 4;
constexpr uint32_t kGoldenRatio = 0x9e3779b9;

using Words = std::array<uint32_t, kWords>;

// Bytes of a word array are taken in little-endian order on every host, so
// the output stream does not depend on the machine's byte order.
uint8_t byte_of(const Words& words, size_t index)
{
    return static_cast<uint8_t>(words[index / 4] >> (8 * (index % 4)));
}

void xor_byte(Words& words, size_t index, uint8_t value)
{
    words[index / 4] ^= static_cast<uint32_t>(value) << (8 * (index % 4));
}

// ISAAC's eight-word scramble used by the initialisation.
void mix(std::array<uint32_t, 8>& m)
{
    auto& [a, b, c, d, e, f, g, h] = m;
    // clang-format off
    a ^= b << 11;  d += a;  b += c;
    b ^= c >> 2;   e += b;  c += d;
    c ^= d << 8;   f += c;  d += e;
    d ^= e >> 16;  g += d;  e += f;
    e ^= f << 10;  h += e;  f += g;
    f ^= g >> 4;   a += f;  g += h;
    g ^= h << 8;   b += g;  h += a;
    h ^= a >> 9;   c += h;  a += b;
    // clang-format on
}

class Isaac {
public:
    // Initialises the state from the seed in result_; the first draw then
    // generates the first batch.
    void init_from_results()
    {
        std::array<uint32_t, 8> m;
        m.fill(kGoldenRatio);
        for (int i = 0; i < 4; ++i) mix(m);
        mix_in(result_, m);
        mix_in(memory_, m);
        a_ = b_ = c_ = 0;
        cursor_ = 0;
    }

    void seed(const void* seed, size_t length)
    {
        result_.fill(0);
        const auto* bytes = static_cast<const uint8_t*>(seed);
        for (size_t k = 0; bytes && k < length && k < kBytes; ++k) xor_byte(result_, k, bytes[k]);
        memory_.fill(0);
        init_from_results();
    }

    void add(const uint8_t* bytes, size_t length)
    {
        for (size_t k = 0; k < length; ++k) {
            const size_t p = k % kBytes;
            xor_byte(memory_, p, bytes[k]);
            if (p == kBytes - 1) generate();
        }
        cursor_ = 0;
    }

    void draw(uint8_t* out, size_t length)
    {
        for (size_t k = 0; k < length; ++k) {
            const size_t p = (cursor_ + k) % kBytes;
            if (p == 0) generate();
            out[k] = byte_of(result_, p);
        }
        cursor_ = (cursor_ + length) % kBytes;
    }

private:
    // One pass of the initialisation: each eight words of source are added
    // to the mixing words, scrambled and stored into the memory array.
    void mix_in(const Words& source, std::array<uint32_t, 8>& m)
    {
        for (size_t i = 0; i < kWords; i += 8) {
            for (size_t j = 0; j < 8; ++j) m[j] += source[i + j];
            mix(m);
            for (size_t j = 0; j < 8; ++j) memory_[i + j] = m[j];
        }
    }

    // ISAAC's step: a new batch of 256 result words.
    void generate()
    {
        c_ += 1;
        b_ += c_;
        for (size_t i = 0; i < kWords; ++i) {
            const uint32_t x = memory_[i];
            switch (i % 4) {
                case 0:
                    a_ ^= a_ << 13;
                    break;
                case 1:
                    a_ ^= a_ >> 6;
                    break;
                case 2:
                    a_ ^= a_ << 2;
                    break;
                default:
                    a_ ^= a_ >> 16;
                    break;
            }
            a_ += memory_[(i + 128) % kWords];
            const uint32_t y = memory_[(x >> 2) % kWords] + a_ + b_;
            memory_[i] = y;
            b_ = memory_[(y >> 10) % kWords] + x;
            result_[i] = b_;
        }
    }

    Words memory_{};
    Words result_{};
    uint32_t a_ = 0, b_ = 0, c_ = 0;
    size_t cursor_ = 0;
};

// The high-resolution counter is the seed's traditional part; 32 bytes
// from the kernel beside it keep early draws (before entropy_gather)
// unpredictable, since salts and TLS seed material come from here too.
std::array<uint8_t, 40> initial_seed()
{
    std::array<uint8_t, 40> seed{};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    const uint64_t counter =
        static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    for (size_t i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(counter >> (8 * i));
    size_t got = 0;
    while (got < 32) {
        const ssize_t n = getrandom(seed.data() + 8 + got, 32 - got, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // no kernel entropy yet: the counter alone must do
        got += static_cast<size_t>(n);
    }
    return seed;
}

struct Generator {
    Generator()
    {
        const auto seed = initial_seed();
        isaac.seed(seed.data(), seed.size());
    }
    std::mutex lock;
    Isaac isaac;
};

// Created on first use; the local static's initialisation is the
// once-control.
Generator& generator()
{
    static Generator instance;
    return instance;
}

uint64_t draw_le(size_t count)
{
    uint8_t bytes[8];
    tarvex_rand_bytes(bytes, count);
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

AC_API void tarvex_rand_add(const void* buffer, size_t length)
{
    AC_ASSERT(buffer != nullptr || length == 0);
    Generator& g = generator();
    std::lock_guard guard(g.lock);
    g.isaac.add(static_cast<const uint8_t*>(buffer), length);
}

AC_API void tarvex_rand_bytes(void* buffer, size_t length)
{
    AC_ASSERT(buffer != nullptr || length == 0);
    Generator& g = generator();
    std::lock_guard guard(g.lock);
    g.isaac.draw(static_cast<uint8_t*>(buffer), length);
}

AC_API uint32_t tarvex_rand_getu(void)
{
    return static_cast<uint32_t>(draw_le(4));
}

AC_API uint64_t tarvex_rand_getlu(void)
{
    return draw_le(8);
}

AC_API double tarvex_rand_getd(void)
{
    return tarvex_rand_bits_to_double(draw_le(8));
}

AC_API int entropy_gather(void)
{
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            msgs_log(3, "Failed to generate GUID: %u\n", static_cast<unsigned>(errno));
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    tarvex_rand_add(bytes, sizeof bytes);
    return 1;
}

AC_API void tarvex_rand_reseed_for_testing(const void* seed, size_t length)
{
    Generator& g = generator();
    std::lock_guard guard(g.lock);
    g.isaac.seed(seed, length);
}
