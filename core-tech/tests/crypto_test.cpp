#include "core_tech/crypto.h"

#include "core_tech/error_category.h"
#include "core_tech/hash_source_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace crypto = core_tech::v1::crypto;

namespace {

std::string to_hex(const std::vector<std::byte>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::byte b : bytes) {
        text.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
        text.push_back(digits[std::to_integer<unsigned>(b) & 0xF]);
    }
    return text;
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// A source over memory that hands out at most `chunk` bytes per read and can fail at a given read.
class memory_source final : public crypto::hash_source {
public:
    memory_source(std::string data, std::size_t chunk, int fail_at_read = -1, bool size_fails = false)
        : data_(std::move(data)), chunk_(chunk), fail_at_read_(fail_at_read), size_fails_(size_fails) {}

    core_tech::v1::outcome<std::uint32_t> size() override {
        if (size_fails_) return core_tech::v1::make_win32_error(5u);
        return static_cast<std::uint32_t>(data_.size());
    }
    core_tech::v1::outcome<std::uint32_t> read(void* buffer, std::uint32_t count) override {
        largest_request = std::max<std::size_t>(largest_request, count);
        if (reads_++ == fail_at_read_) return core_tech::v1::make_win32_error(23u);
        const std::size_t n = std::min({static_cast<std::size_t>(count), chunk_, data_.size() - position_});
        std::copy_n(data_.data() + position_, n, static_cast<char*>(buffer));
        position_ += n;
        return static_cast<std::uint32_t>(n);
    }
    std::size_t largest_request = 0;

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t position_ = 0;
    int reads_ = 0;
    int fail_at_read_;
    bool size_fails_;
};

struct vector_case {
    std::uint32_t algorithm;
    std::string input;
    std::string digest;
};

const vector_case vector_cases[] = {
    {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {3, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {4, "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},  // HMAC, empty key
    {5, "abc", "9b4a918f398d74d3e367970aba3cbe54e4d2b5d9"},
    {4, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    {5, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    {6, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {7, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {8, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
};

class crypto_vectors : public ::testing::TestWithParam<vector_case> {};

TEST_P(crypto_vectors, buffer_and_source_give_the_known_digest) {
    const vector_case& c = GetParam();
    std::vector<std::byte> out(crypto::digest_length(c.algorithm));
    const crypto::hash_output output{out.data(), out.size()};
    std::error_code error;
    crypto::hash_buffer(&c.algorithm, &output, &error, c.input.data(), c.input.size());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(to_hex(out), c.digest);

    std::fill(out.begin(), out.end(), std::byte{0});
    memory_source source(c.input, 1);
    std::error_code file_error;
    crypto::hash_file(source, &c.algorithm, &output, &file_error);
    EXPECT_FALSE(file_error) << file_error.message();
    EXPECT_EQ(to_hex(out), c.digest);
}

INSTANTIATE_TEST_SUITE_P(every_hash_id, crypto_vectors, ::testing::ValuesIn(vector_cases));

TEST(crypto_hash, unknown_ids_and_aes_fail_to_hash) {
    for (const std::uint32_t algorithm : {0u, 9u, 1000u}) {
        std::byte out[32]{};
        const crypto::hash_output output{out, sizeof out};
        std::error_code error;
        crypto::hash_buffer(&algorithm, &output, &error, "abc", 3);
        EXPECT_TRUE(error) << algorithm;
        EXPECT_EQ(error.category(), core_tech::v1::ntstatus_category());
    }
}

TEST(crypto_hash, wrong_output_size_fails_the_finish) {
    const std::uint32_t algorithm = 2;
    std::byte out[20]{};
    const crypto::hash_output output{out, sizeof out};
    std::error_code error;
    crypto::hash_buffer(&algorithm, &output, &error, "abc", 3);
    EXPECT_EQ(error, core_tech::v1::make_ntstatus_error(crypto::status_invalid_parameter));
}

// Large sources, short reads and sources of unknown size all hash the whole data, whichever buffer is used.
TEST(crypto_hash, file_hash_reads_past_short_reads_until_the_end) {
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    const std::uint32_t algorithm = 2;
    std::vector<std::byte> expected(32), actual(32);
    const crypto::hash_output expected_output{expected.data(), 32};
    std::error_code error;
    crypto::hash_buffer(&algorithm, &expected_output, &error, data.data(), data.size());
    ASSERT_FALSE(error);

    for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}, data.size()}) {
        for (const std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 30}) {
            for (const bool size_fails : {false, true}) {
                memory_source source(data.substr(0, size), chunk, -1, size_fails);
                const crypto::hash_output output{actual.data(), 32};
                std::error_code file_error;
                crypto::hash_file(source, &algorithm, &output, &file_error);
                ASSERT_FALSE(file_error);
                std::error_code part_error;
                crypto::hash_buffer(&algorithm, &expected_output, &part_error, data.data(), size);
                EXPECT_EQ(actual, expected) << size << " " << chunk << " " << size_fails;
                if (size <= 16384 && !size_fails) {
                    EXPECT_EQ(source.largest_request, 16384u);
                } else {
                    EXPECT_GT(source.largest_request, 16384u);
                }
            }
        }
    }
}

TEST(crypto_hash, read_error_in_the_middle_stays_in_the_error_slot) {
    const std::uint32_t algorithm = 3;
    std::byte out[16]{};
    const crypto::hash_output output{out, sizeof out};
    memory_source source(std::string(100000, 'x'), 4096, 2);
    std::error_code error;
    crypto::hash_file(source, &algorithm, &output, &error);
    EXPECT_EQ(error, core_tech::v1::make_win32_error(23u));
}

TEST(crypto_hash, empty_source_gives_the_digest_of_no_data) {
    const std::uint32_t algorithm = 3;
    std::vector<std::byte> out(16);
    const crypto::hash_output output{out.data(), 16};
    memory_source source("", 4096);
    std::error_code error;
    crypto::hash_file(source, &algorithm, &output, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(to_hex(out), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(crypto_hex, sixteen_bytes_in_order) {
    std::byte bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::byte>(i == 15 ? 0xAF : i);
    EXPECT_EQ(core_tech::v1::to_hex_128(bytes), L"000102030405060708090a0b0c0d0eaf");
}

const std::string aes_key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string aes_iv = from_hex("000102030405060708090a0b0c0d0e0f");

TEST(crypto_aes, known_cbc_block_then_padding) {
    const std::string plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
    const auto cipher = crypto::encrypt(0, aes_key.data(), aes_key.size(), aes_iv.data(), 16, plain.data(), 16);
    ASSERT_TRUE(cipher.has_value());
    ASSERT_EQ(cipher->size(), 32u);  // a full block of padding follows
    EXPECT_EQ(cipher->substr(0, 16), from_hex("7649abac8119b246cee98e9b12e9197d"));
}

TEST(crypto_aes, round_trips_for_every_length_and_key_size) {
    for (const std::size_t key_size : {16u, 24u, 32u}) {
        const std::string key(key_size, 'k');
        for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
            std::string plain(length, '\0');
            for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 7);
            const auto cipher = crypto::encrypt(0, key.data(), key.size(), aes_iv.data(), 16, plain.data(), length);
            ASSERT_TRUE(cipher.has_value());
            EXPECT_EQ(cipher->size(), (length / 16 + 1) * 16);
            const auto back = crypto::decrypt(0, key.data(), key.size(), aes_iv.data(), 16, cipher->data(), cipher->size());
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, plain);
        }
    }
}

TEST(crypto_aes, wrong_key_damaged_data_and_bad_lengths_fail) {
    const std::string plain = "metadata of the cache";
    const auto cipher = crypto::encrypt(0, aes_key.data(), 16, aes_iv.data(), 16, plain.data(), plain.size());
    ASSERT_TRUE(cipher.has_value());

    const std::string other_key(16, 'z');
    const auto wrong = crypto::decrypt(0, other_key.data(), 16, aes_iv.data(), 16, cipher->data(), cipher->size());
    // A wrong key can by chance leave valid padding; then the text still differs.
    EXPECT_TRUE(!wrong.has_value() || *wrong != plain);

    std::string damaged = *cipher;
    damaged.back() = static_cast<char>(damaged.back() ^ 0x5A);
    EXPECT_FALSE(crypto::decrypt(0, aes_key.data(), 16, aes_iv.data(), 16, damaged.data(), damaged.size()).has_value());

    const auto truncated = crypto::decrypt(0, aes_key.data(), 16, aes_iv.data(), 16, cipher->data(), cipher->size() - 1);
    EXPECT_EQ(truncated.error(), core_tech::v1::make_ntstatus_error(crypto::status_invalid_buffer_size));

    const std::string bad_key(20, 'k');
    EXPECT_FALSE(crypto::encrypt(0, bad_key.data(), 20, aes_iv.data(), 16, "x", 1).has_value());
    EXPECT_FALSE(crypto::encrypt(2, aes_key.data(), 16, aes_iv.data(), 16, "x", 1).has_value());
    EXPECT_FALSE(crypto::encrypt(9, aes_key.data(), 16, aes_iv.data(), 16, "x", 1).has_value());
}

TEST(crypto_aes, iv_must_be_exactly_one_block) {
    const std::string iv(17, 'i');
    for (const std::size_t iv_length : {15u, 17u}) {
        EXPECT_EQ(crypto::encrypt(0, aes_key.data(), 16, iv.data(), iv_length, "x", 1).error(),
                  std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(crypto::decrypt(0, aes_key.data(), 16, iv.data(), iv_length, "0123456789abcdef", 16).error(),
                  std::make_error_code(std::errc::invalid_argument));
    }
}

TEST(crypto_file, file_source_hashes_the_whole_file_and_rewinds) {
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / "crypto_file_source.bin";
    const std::string data(100000, 'x');
    std::ofstream(path, std::ios::binary) << data;
    const std::uint32_t algorithm = 2;
    for (int pass = 0; pass < 2; ++pass) {  // the second pass proves the rewind
        std::ifstream file(path, std::ios::binary);
        std::vector<std::byte> out(32);
        const crypto::hash_output output{out.data(), 32};
        std::error_code error;
        {
            crypto::detail::hash_source_file source(file);
            EXPECT_EQ(*source.size(), data.size());
            crypto::hash_file(source, &algorithm, &output, &error);
        }
        EXPECT_FALSE(error);
        EXPECT_EQ(to_hex(out), "d69e68988157833272305aaf21f453c800346e8a3640db6578e260215542e5d4");
        EXPECT_EQ(file.tellg(), 0);
    }
    std::filesystem::remove(path);
}

}  // namespace
