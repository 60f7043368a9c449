// The lobby's books, without a server: the table that finds a source or a
// room code, under hashes that collide, against a plain map; and the book's
// choice of the connection a full lobby gives up.
#include "book.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

// Inserts and removes at random, with every key hashed into a few entries so
// that probes run long and removals shift entries back across the table's
// end; after every step each key present is found and each key removed is
// not.
TEST(IndexTable, FindsWhatItHoldsUnderCollidingHashes) {
    constexpr std::size_t BITS = 6;
    using table = index_table<BITS>;
    for (const std::size_t homes : {1U, 3U, 64U}) {
        table t;
        std::vector<std::uint32_t> keys(32);
        std::map<std::uint32_t, std::int32_t> present; // key -> index
        const auto key_of = [&keys](std::int32_t i) { return keys[static_cast<std::size_t>(i)]; };
        // Homes near the table's end, so that probes wrap round.
        const auto hash = [homes](std::uint32_t k) {
            return (table::TABLE_SIZE - 2 + (k % homes)) % table::TABLE_SIZE;
        };
        std::mt19937 random(7);
        std::vector<std::int32_t> free_indices;
        for (std::int32_t i = 31; i >= 0; --i)
            free_indices.push_back(i);
        for (int step = 0; step < 5000; ++step) {
            const auto key = static_cast<std::uint32_t>(random() % 100);
            const auto found = present.find(key);
            if (found == present.end() && !free_indices.empty()) {
                const std::int32_t i = free_indices.back();
                free_indices.pop_back();
                keys[static_cast<std::size_t>(i)] = key;
                t.insert(key, i, hash);
                present[key] = i;
            } else if (found != present.end()) {
                t.erase(found->second, hash, key_of);
                free_indices.push_back(found->second);
                present.erase(found);
            }
            for (std::uint32_t k = 0; k < 100; ++k) {
                const auto p = present.find(k);
                ASSERT_EQ(t.find(k, hash, key_of), p == present.end() ? -1 : p->second)
                    << "key " << k << " at step " << step << " with " << homes << " homes";
            }
        }
    }
}

sockaddr_in from(const char *source) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    return a;
}

// The source that holds the most gives up its oldest; among equals, the one
// whose oldest is oldest; taking connections out keeps the order.
TEST(ConnectionBook, GivesUpTheOldestOfTheSourceThatHoldsTheMost) {
    connection_book<8> book;
    const auto t = lobby_clock::now();
    const slot_index a1 = book.add(10, from("127.0.0.2"), t, door::public_door);
    const slot_index b1 = book.add(11, from("127.0.0.3"), t, door::room_door);
    const slot_index b2 = book.add(12, from("127.0.0.3"), t, door::public_door);
    EXPECT_EQ(book.displaced(), b1) << "the source with two";
    EXPECT_EQ(book.oldest(), a1);
    book.take(b1);
    EXPECT_EQ(book.displaced(), a1) << "one each: the oldest of all";
    const slot_index a2 = book.add(13, from("127.0.0.2"), t, door::public_door);
    EXPECT_EQ(book.displaced(), a1);
    book.take(a1);
    EXPECT_EQ(book.displaced(), b2) << "one each again: b2 is older than a2";
    book.take(b2);
    EXPECT_EQ(book.displaced(), a2);
    EXPECT_EQ(book.oldest(), a2);
    book.take(a2);
    EXPECT_EQ(book.size(), 0U);
    EXPECT_EQ(book.displaced(), NO_SLOT);
    EXPECT_EQ(book.oldest(), NO_SLOT);
}

} // namespace
