// The lobby's books of connections it holds for a bounded time: those in
// their handshake, and the rooms' first players waiting for their friends.
// Fixed in size, taken whole at start-up, so that a lobby under memory
// pressure allocates nothing.
#pragma once

#include "protocol.hpp"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

using lobby_clock = std::chrono::steady_clock;

// A slot of a book, or none.
using slot_index = std::int32_t;
inline constexpr slot_index NO_SLOT = -1;

// Which door a connection came through.
enum class door : std::uint8_t { public_door, room_door };

// A connection a book holds, on two lists: the book's, in the order it was
// entered (so also of the deadlines, which are all the same span from the
// entry), and its source's, in the same order. A room door's handshake
// gathers its hello in `hello`; a waiting room keeps it, code and all.
struct held_connection {
    std::int32_t sock;
    sockaddr_in addr;
    lobby_clock::time_point deadline;
    std::uint64_t entered_as; // the entry's place in the book's order
    slot_index older, newer;
    std::int32_t source;
    slot_index source_older, source_newer;
    door from;
    std::uint8_t hello_len;
    std::array<char, ROOM_HELLO_LEN> hello;
};

// Indices into an array of keyed things, found by key: open addressing over
// a table of at least twice the things, so a probe meets a free entry within
// a few steps, and removal shifts back the entries probed past the removed
// one (no tombstones). Hash maps a key to TABLE_BITS bits; key_of gives the
// key of an index.
template <std::size_t TABLE_BITS> class index_table {
  public:
    static constexpr std::size_t TABLE_SIZE = std::size_t{1} << TABLE_BITS;

    index_table() noexcept { table.fill(-1); }

    // The index with this key, or -1.
    template <typename Key, typename Hash, typename KeyOf>
    [[nodiscard]] std::int32_t find(const Key &key, Hash hash, KeyOf key_of) const {
        for (std::size_t i = hash(key); table[i] != -1; i = (i + 1) % TABLE_SIZE)
            if (key_of(table[i]) == key)
                return table[i];
        return -1;
    }

    // Enters an index whose key is not in the table yet.
    template <typename Key, typename Hash> void insert(const Key &key, std::int32_t index, Hash hash) {
        std::size_t i = hash(key);
        while (table[i] != -1)
            i = (i + 1) % TABLE_SIZE;
        table[i] = index;
    }

    // Removes an index that is in the table.
    template <typename Hash, typename KeyOf> void erase(std::int32_t index, Hash hash, KeyOf key_of) {
        std::size_t gap = hash(key_of(index));
        while (table[gap] != index)
            gap = (gap + 1) % TABLE_SIZE;
        for (std::size_t i = (gap + 1) % TABLE_SIZE; table[i] != -1; i = (i + 1) % TABLE_SIZE) {
            const std::size_t home = hash(key_of(table[i]));
            // An entry may fill the gap when its home is not in (gap, i].
            if ((i > gap && (home <= gap || home > i)) || (i < gap && home <= gap && home > i)) {
                table[gap] = table[i];
                gap = i;
            }
        }
        table[gap] = -1;
    }

  private:
    std::array<std::int32_t, TABLE_SIZE> table{};
};

// The connections a lobby holds, at most CAPACITY. Every operation is O(1)
// but the heap's, which is O(log n) in the sources.
//
// The heap orders the sources by how many connections each holds, most
// first, and among those that hold as many, by whose oldest is oldest: its
// top's oldest connection is the one a full book gives up. A flood from one
// source (or from a few) then displaces its own connections, and a client
// with one connection keeps it while any other source holds two; when every
// source holds one, the oldest of all goes, as its bound would have it next.
template <std::size_t CAPACITY> class connection_book {
  public:
    connection_book() noexcept {
        for (std::size_t i = 0; i < CAPACITY; ++i) {
            free_slots[i] = static_cast<slot_index>(CAPACITY - 1 - i);
            free_sources[i] = static_cast<std::int32_t>(CAPACITY - 1 - i);
        }
    }

    [[nodiscard]] std::size_t size() const { return held; }
    [[nodiscard]] const held_connection &at(slot_index s) const { return slots[s]; }
    [[nodiscard]] held_connection &at(slot_index s) { return slots[s]; }
    // The oldest connection, whose deadline is the nearest; NO_SLOT when none.
    [[nodiscard]] slot_index oldest() const { return head; }
    // The oldest connection of the source that holds the most; NO_SLOT when none.
    [[nodiscard]] slot_index displaced() const { return heap_size == 0 ? NO_SLOT : sources[heap[0]].oldest; }

    // Enters a connection as the newest; size() < CAPACITY.
    slot_index add(std::int32_t sock, const sockaddr_in &addr, lobby_clock::time_point deadline, door from) {
        const slot_index s = free_slots[--free_slot_count];
        held_connection &h = slots[s];
        h = held_connection{.sock = sock,
                            .addr = addr,
                            .deadline = deadline,
                            .entered_as = next_order++,
                            .older = tail,
                            .newer = NO_SLOT,
                            .source = source_of(addr.sin_addr.s_addr),
                            .source_older = NO_SLOT,
                            .source_newer = NO_SLOT,
                            .from = from,
                            .hello_len = 0,
                            .hello = {}};
        (tail == NO_SLOT ? head : slots[tail].newer) = s;
        tail = s;
        source_entry &src = sources[h.source];
        h.source_older = src.newest;
        (src.newest == NO_SLOT ? src.oldest : slots[src.newest].source_newer) = s;
        src.newest = s;
        ++src.count;
        sift_up(src.heap_place);
        ++held;
        return s;
    }

    // Takes a connection out of the book.
    held_connection take(slot_index s) {
        const held_connection h = slots[s];
        (h.older == NO_SLOT ? head : slots[h.older].newer) = h.newer;
        (h.newer == NO_SLOT ? tail : slots[h.newer].older) = h.older;
        source_entry &src = sources[h.source];
        (h.source_older == NO_SLOT ? src.oldest : slots[h.source_older].source_newer) = h.source_newer;
        (h.source_newer == NO_SLOT ? src.newest : slots[h.source_newer].source_older) = h.source_older;
        if (--src.count == 0)
            drop_source(h.source);
        else
            sift_down(src.heap_place);
        free_slots[free_slot_count++] = s;
        --held;
        return h;
    }

  private:
    static constexpr std::size_t TABLE_BITS = std::bit_width(2 * CAPACITY - 1);

    // A source address holding connections: how many, its oldest and newest,
    // and its place in the heap.
    struct source_entry {
        std::uint32_t addr; // network order
        std::uint32_t count;
        slot_index oldest, newest;
        std::int32_t heap_place;
    };

    static std::size_t hash(std::uint32_t addr) { return (addr * 2654435761U) >> (32 - TABLE_BITS); }
    [[nodiscard]] auto addr_of() const {
        return [this](std::int32_t e) { return sources[e].addr; };
    }

    // The entry of a source address, made (and put on the heap) when new.
    std::int32_t source_of(std::uint32_t addr) {
        const std::int32_t known = table.find(addr, hash, addr_of());
        if (known != -1)
            return known;
        const std::int32_t e = free_sources[--free_source_count];
        sources[e] = source_entry{
            .addr = addr, .count = 0, .oldest = NO_SLOT, .newest = NO_SLOT, .heap_place = heap_size};
        table.insert(addr, e, hash);
        heap[heap_size++] = e;
        return e;
    }

    // Removes a source that holds nothing from the table and from the heap.
    void drop_source(std::int32_t e) {
        table.erase(e, hash, addr_of());
        const std::int32_t vacated = sources[e].heap_place;
        const std::int32_t last = heap[--heap_size];
        if (last != e) {
            heap[vacated] = last;
            sources[last].heap_place = vacated;
            sift_up(vacated);
            sift_down(sources[last].heap_place);
        }
        free_sources[free_source_count++] = e;
    }

    // Whether source a comes before source b on the heap.
    [[nodiscard]] bool before(std::int32_t a, std::int32_t b) const {
        const source_entry &x = sources[a];
        const source_entry &y = sources[b];
        if (x.count != y.count)
            return x.count > y.count;
        return slots[x.oldest].entered_as < slots[y.oldest].entered_as;
    }

    void place(std::int32_t at, std::int32_t e) {
        heap[at] = e;
        sources[e].heap_place = at;
    }

    void sift_up(std::int32_t at) {
        const std::int32_t e = heap[at];
        while (at > 0) {
            const std::int32_t parent = (at - 1) / 2;
            if (!before(e, heap[parent]))
                break;
            place(at, heap[parent]);
            at = parent;
        }
        place(at, e);
    }

    void sift_down(std::int32_t at) {
        const std::int32_t e = heap[at];
        for (;;) {
            std::int32_t child = (2 * at) + 1;
            if (child >= heap_size)
                break;
            if (child + 1 < heap_size && before(heap[child + 1], heap[child]))
                ++child;
            if (!before(heap[child], e))
                break;
            place(at, heap[child]);
            at = child;
        }
        place(at, e);
    }

    std::array<held_connection, CAPACITY> slots{};
    std::array<slot_index, CAPACITY> free_slots{};
    std::size_t free_slot_count = CAPACITY;
    slot_index head = NO_SLOT, tail = NO_SLOT;
    std::size_t held = 0;
    std::uint64_t next_order = 0;

    std::array<source_entry, CAPACITY> sources{};
    std::array<std::int32_t, CAPACITY> free_sources{};
    std::size_t free_source_count = CAPACITY;
    index_table<TABLE_BITS> table;
    std::array<std::int32_t, CAPACITY> heap{};
    std::int32_t heap_size = 0;
};
