#include "tokenizer/merge_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tokenizer/characters.h"

namespace dakro {

size_t MergeIndex::intern(const std::string& text) {
    const auto [it, inserted] = symbol_ids_.try_emplace(text, symbol_ids_.size());
    if (inserted && text.size() == 1) {
        byte_ids_[static_cast<unsigned char>(text[0])] = it->second;
    }
    return it->second;
}

size_t MergeIndex::character_id(std::string_view character) const {
    if (character.size() == 1) {
        return byte_ids_[static_cast<unsigned char>(character[0])];
    }
    const auto it = symbol_ids_.find(character);
    return it == symbol_ids_.end() ? kNoSymbol : it->second;
}

namespace {

// Pieces of fewer characters are merged every time they occur, without the cache.
constexpr size_t kShortestCachedPiece = 3;

// A text shorter than this repeats too few pieces to repay a cache of its own.
constexpr size_t kShortestCachedText = 2048;

// Pieces of up to this many characters merge by a scan over packed keys: the position takes
// kPositionBits of a 32-bit key, the rank the rest.
constexpr size_t kShortPiece = 64;
constexpr unsigned kPositionBits = 6;
constexpr uint32_t kNoKey = ~uint32_t{0};

// Reads handed on are dropped once this many have gathered, checked after each chunk of text.
constexpr size_t kReadsKept = 4096;
constexpr size_t kWalkChunk = 256;

// Texts up to this many bytes are copied as one block of this size.
constexpr size_t kCopyBlock = 16;

// The most moves the table of the automaton is built from (16 MiB while it is built, far less
// once states share rows), and the most states (each move names one in 16 bits).
constexpr size_t kMaxMoves = size_t{1} << 23;
constexpr size_t kMaxMoveStates = size_t{1} << 16;

uint64_t load8(const char* p) {
    uint64_t word = 0;
    std::memcpy(&word, p, 8);
    return word;
}

uint32_t load4(const char* p) {
    uint32_t word = 0;
    std::memcpy(&word, p, 4);
    return word;
}

// A piece is hashed by its length and its bytes, eight at a time; the last word of a piece may
// overlap the one before, and a piece shorter than a word is read in two overlapping halves.
uint64_t piece_hash(std::string_view piece) {
    const char* p = piece.data();
    const size_t length = piece.size();
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ length;
    uint64_t last = 0;
    if (length >= 8) {
        for (size_t i = 0; i + 8 < length; i += 8) {
            h = (h ^ load8(p + i)) * 0xBF58476D1CE4E5B9ULL;
            h ^= h >> 31;
        }
        last = load8(p + length - 8);
    } else if (length >= 4) {
        last = uint64_t{load4(p)} << 32 | load4(p + length - 4);
    } else if (length > 0) {
        last = uint64_t{static_cast<unsigned char>(p[0])} << 16 |
               uint64_t{static_cast<unsigned char>(p[length / 2])} << 8 |
               static_cast<unsigned char>(p[length - 1]);
    }
    h = (h ^ last) * 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
}

// Whether the `length` bytes at `a` and at `b` are equal: pieces are short, and a call to memcmp
// costs more than the few loads that compare them.
bool same_bytes(const char* a, const char* b, size_t length) {
    if (length >= 8) {
        for (size_t i = 0; i + 8 < length; i += 8) {
            if (load8(a + i) != load8(b + i)) {
                return false;
            }
        }
        return load8(a + length - 8) == load8(b + length - 8);
    }
    if (length >= 4) {
        return load4(a) == load4(b) && load4(a + length - 4) == load4(b + length - 4);
    }
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// What pieces merge to, by the piece's bytes: open addressing over one buffer of records, each the
// piece's bytes (padded to whole words) followed by an (id, length) pair per symbol. It holds at
// most kPieces pieces and kWords words of records, and empties itself before it would pass either.
class MergeIndex::PieceCache {
  public:
    // The symbols of a piece: ids (kNoId for kNoSymbol) and byte lengths, alternating.
    struct Symbols {
        const uint32_t* pairs = nullptr;
        size_t count = 0;
    };
    static constexpr uint32_t kNoId = ~uint32_t{0};

    // The symbols stored for `piece` (of hash `hash`); none when it is not stored.
    Symbols find(std::string_view piece, uint64_t hash) const {
        if (slots_.empty()) {
            return {};
        }
        const auto tag = static_cast<uint32_t>(hash >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.count == 0) {
                return {};
            }
            const uint32_t* record = records_.data() + slot.record;
            if (slot.tag == tag && slot.length == piece.size() &&
                same_bytes(reinterpret_cast<const char*>(record), piece.data(), piece.size())) {
                return {record + words_of(piece.size()), slot.count};
            }
        }
    }

    // Stores the `count` symbols of `piece`, not stored yet, unless the piece is too long to keep.
    void add(std::string_view piece, uint64_t hash, const size_t* symbol, const size_t* length,
             size_t count) {
        const size_t words = words_of(piece.size()) + 2 * count;
        if (words > kWords / 64) {
            return;
        }
        if (size_ + 1 > kPieces || records_.size() + words > kWords) {
            clear();
        }
        if (2 * (size_ + 1) > slots_.size()) {
            grow();
        }
        const auto at = static_cast<uint32_t>(records_.size());
        records_.resize(records_.size() + words, 0);
        uint32_t* record = records_.data() + at;
        std::memcpy(record, piece.data(), piece.size());
        uint32_t* pairs = record + words_of(piece.size());
        for (size_t k = 0; k < count; ++k) {
            pairs[2 * k] = symbol[k] == kNoSymbol ? kNoId : static_cast<uint32_t>(symbol[k]);
            pairs[2 * k + 1] = static_cast<uint32_t>(length[k]);
        }
        place(Slot{static_cast<uint32_t>(hash >> 32), at, static_cast<uint32_t>(piece.size()),
                   static_cast<uint32_t>(count)},
              hash);
        ++size_;
    }

  private:
    // A free slot has count 0: a piece always merges to at least one symbol.
    struct Slot {
        uint32_t tag = 0;  // the top half of the hash
        uint32_t record = 0;
        uint32_t length = 0;
        uint32_t count = 0;
    };
    static constexpr size_t kPieces = size_t{1} << 16;
    static constexpr size_t kWords = size_t{1} << 21;
    static constexpr size_t kFirstSlots = 64;

    static size_t words_of(size_t bytes) { return (bytes + 3) / 4; }

    void place(const Slot& slot, uint64_t hash) {
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i].count != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }

    void clear() {
        std::fill(slots_.begin(), slots_.end(), Slot{});
        records_.clear();
        size_ = 0;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), Slot{});
        for (const Slot& slot : old) {
            if (slot.count != 0) {
                const auto* bytes = reinterpret_cast<const char*>(records_.data() + slot.record);
                place(slot, piece_hash(std::string_view(bytes, slot.length)));
            }
        }
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> records_;
    size_t size_ = 0;
};

size_t MergeIndex::step(size_t state, size_t character) const {
    if (!table_.empty()) {
        return table_move(state, character == kNoSymbol ? 0 : column_of_[character]);
    }
    if (character == kNoSymbol) {
        return 0;
    }
    while (state != 0) {
        if (const size_t* child = children_.find(SymbolPair{state, character})) {
            return *child;
        }
        state = fallback_[state];
    }
    return root_children_[character];
}

namespace {

constexpr uint64_t kPairHashFactor = 0x9E3779B97F4A7C15ULL;

}  // namespace

size_t MergeIndex::rank(size_t left, size_t right, size_t from) const {
    if (left == kNoSymbol || right == kNoSymbol || !is_left_[left] || !is_right_[right]) {
        return kNoSymbol;
    }
    const uint64_t key = static_cast<uint64_t>(left) << 32 | right;
    const size_t mask = pair_slots_.size() - 1;
    for (size_t i = static_cast<size_t>((key * kPairHashFactor) >> pair_shift_);;
         i = (i + 1) & mask) {
        const PairSlot& slot = pair_slots_[i];
        if (slot.key == key) {
            if (slot.first >= from) {
                return slot.first;
            }
            if (slot.more == kOnce) {
                return kNoSymbol;
            }
            const auto [begin, end] = later_[slot.more];
            const auto first = order_.begin() + static_cast<std::ptrdiff_t>(begin);
            const auto last = order_.begin() + static_cast<std::ptrdiff_t>(end);
            const auto found = std::lower_bound(first, last, from);
            return found == last ? kNoSymbol : *found;
        }
        if (slot.key == kFreePair) {
            return kNoSymbol;
        }
    }
}

MergeIndex::MergeIndex() : cache_(std::make_unique<PieceCache>()) {}

MergeIndex::~MergeIndex() = default;

MergeIndex::MergeIndex(const std::vector<Merge>& merges)
    : merged_of_(merges.size(), kNoSymbol), cache_(std::make_unique<PieceCache>()) {
    std::vector<std::pair<SymbolPair, size_t>> filed;
    std::vector<std::vector<size_t>> merged_texts;
    for (size_t m = 0; m < merges.size(); ++m) {
        const Merge& merge = merges[m];
        // Symbols are non-empty runs of whole characters, and a right text that ends in white
        // space is skipped (only a file can hold one): other merges never change a text.
        if (merge.left.empty() || merge.right.empty() || !walks_as_utf8(merge.left) ||
            !walks_as_utf8(merge.right) || ends_in_white_space(merge.right)) {
            continue;
        }
        const std::string merged = merge.left + merge.right;
        std::vector<size_t>& characters = merged_texts.emplace_back();
        for (size_t pos = 0; pos < merged.size();) {
            const size_t length = utf8_step(merged, pos).length;
            characters.push_back(intern(merged.substr(pos, length)));
            pos += length;
        }
        const SymbolPair pair{intern(merge.left), intern(merge.right)};
        merged_of_[m] = intern(merged);
        filed.push_back({pair, m});
    }
    merges_apply_ = !filed.empty();
    short_keys_fit_ = merges.size() < (size_t{1} << (32 - kPositionBits));
    is_left_.assign(symbol_ids_.size(), 0);
    is_right_.assign(symbol_ids_.size(), 0);
    root_children_.assign(symbol_ids_.size(), 0);
    build_automaton(merged_texts);
    for (const auto& [pair, m] : filed) {
        is_left_[pair.left] = 1;
        is_right_[pair.right] = 1;
    }
    std::sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) {
        if (a.first.left != b.first.left) {
            return a.first.left < b.first.left;
        }
        if (a.first.right != b.first.right) {
            return a.first.right < b.first.right;
        }
        return a.second < b.second;
    });
    // Symbol ids and merge indices fit 32 bits: a list of 2^32 merges would not fit in memory.
    size_t slots = 4;
    pair_shift_ = 62;
    while (slots < 4 * filed.size()) {
        slots *= 2;
        --pair_shift_;
    }
    pair_slots_.assign(slots, PairSlot{kFreePair, 0, kOnce});
    for (size_t i = 0; i < filed.size();) {
        size_t end = i + 1;
        while (end < filed.size() && filed[end].first == filed[i].first) {
            ++end;
        }
        const SymbolPair& pair = filed[i].first;
        const uint64_t key = static_cast<uint64_t>(pair.left) << 32 | pair.right;
        size_t slot = static_cast<size_t>((key * kPairHashFactor) >> pair_shift_);
        while (pair_slots_[slot].key != kFreePair) {
            slot = (slot + 1) & (slots - 1);
        }
        uint32_t more = kOnce;
        if (end > i + 1) {
            const auto begin = static_cast<uint32_t>(order_.size());
            for (size_t k = i + 1; k < end; ++k) {
                order_.push_back(static_cast<uint32_t>(filed[k].second));
            }
            more = static_cast<uint32_t>(later_.size());
            later_.emplace_back(begin, static_cast<uint32_t>(order_.size()));
        }
        pair_slots_[slot] = PairSlot{key, static_cast<uint32_t>(filed[i].second), more};
        i = end;
    }
    fill_byte_columns();
}

void MergeIndex::fill_byte_columns() {
    for (size_t byte = 0; byte < byte_columns_.size(); ++byte) {
        const size_t symbol = byte_ids_[byte];
        byte_columns_[byte] = symbol == kNoSymbol ? 0 : column_of_[symbol];
    }
}

void MergeIndex::build_automaton(const std::vector<std::vector<size_t>>& texts) {
    depth_.assign(1, 0);
    std::vector<std::vector<std::pair<size_t, size_t>>> edges(1);  // (character, child)
    std::vector<char> ends_text(1, 0);
    for (const std::vector<size_t>& characters : texts) {
        size_t state = 0;
        for (const size_t character : characters) {
            size_t& child = children_.get_or_add(SymbolPair{state, character}, kNoSymbol);
            if (child == kNoSymbol) {
                child = depth_.size();
                edges[state].push_back({character, child});
                depth_.push_back(depth_[state] + 1);
                edges.emplace_back();
                ends_text.push_back(0);
            }
            state = child;
        }
        ends_text[state] = 1;
    }
    fallback_.assign(depth_.size(), 0);
    longest_match_.assign(depth_.size(), 0);
    for (const auto& [character, child] : edges[0]) {
        root_children_[character] = child;
    }
    // Breadth first, so every fallback is settled before a deeper state needs it.
    std::vector<size_t> queue;
    for (const auto& edge : edges[0]) {
        queue.push_back(edge.second);
    }
    for (size_t k = 0; k < queue.size(); ++k) {
        const size_t state = queue[k];
        longest_match_[state] = ends_text[state] ? depth_[state] : longest_match_[fallback_[state]];
        for (const auto& [character, child] : edges[state]) {
            fallback_[child] = step(fallback_[state], character);
            queue.push_back(child);
        }
    }

    // The characters most used in merged texts take the first columns, so that the moves read
    // most often share a few cache lines of each row.
    std::vector<size_t> uses(symbol_ids_.size(), 0);
    std::vector<size_t> characters;
    for (const std::vector<size_t>& text : texts) {
        for (const size_t character : text) {
            if (uses[character]++ == 0) {
                characters.push_back(character);
            }
        }
    }
    std::stable_sort(characters.begin(), characters.end(),
                     [&](size_t a, size_t b) { return uses[a] > uses[b]; });
    column_of_.assign(symbol_ids_.size(), 0);
    columns_ = characters.size() + 1;
    for (size_t c = 0; c < characters.size(); ++c) {
        column_of_[characters[c]] = static_cast<uint32_t>(c + 1);
    }
    const size_t deepest = *std::max_element(depth_.begin(), depth_.end());
    if (depth_.size() > kMaxMoveStates || depth_.size() > kMaxMoves / columns_ ||
        columns_ >= kNoColumn || deepest >= (size_t{1} << 16)) {
        spans_.resize(depth_.size());
        for (size_t state = 0; state < depth_.size(); ++state) {
            spans_[state] = {static_cast<uint32_t>(std::max<size_t>(depth_[state], 1)),
                             static_cast<uint32_t>(std::max<size_t>(longest_match_[state], 1) - 1)};
        }
        return;
    }
    // The table numbers states breadth first, so a fallback comes before the states that use it.
    std::vector<size_t> order(depth_.size());
    std::vector<size_t> id_of(depth_.size(), 0);
    order[0] = 0;
    for (size_t k = 0; k < queue.size(); ++k) {
        order[k + 1] = queue[k];
        id_of[queue[k]] = k + 1;
    }
    // Every move of one state at a time: a state moves as its fallback does, except along its
    // own edges.
    std::vector<std::vector<uint16_t>> moves(depth_.size());
    moves[0].assign(columns_, 0);
    for (const auto& [character, child] : edges[0]) {
        moves[0][column_of_[character]] = static_cast<uint16_t>(id_of[child]);
    }
    table_.resize(depth_.size());
    for (size_t id = 0; id < order.size(); ++id) {
        const size_t state = order[id];
        std::vector<uint16_t>& own = moves[id];
        if (id > 0) {
            own = moves[id_of[fallback_[state]]];
            for (const auto& [character, child] : edges[state]) {
                own[column_of_[character]] = static_cast<uint16_t>(id_of[child]);
            }
        }
        TableState& entry = table_[id];
        entry.lag = static_cast<uint16_t>(std::max<size_t>(depth_[state], 1));
        entry.reach = static_cast<uint16_t>(std::max<size_t>(longest_match_[state], 1) - 1);
        entry.column = {kNoColumn, kNoColumn};
        // The row its fallback moves by, when the two differ in few enough columns.
        if (id > 0) {
            const size_t row = table_[id_of[fallback_[state]]].row;
            const uint16_t* shared = rows_.data() + row * columns_;
            size_t exceptions = 0;
            for (size_t c = 0; c < columns_ && exceptions <= entry.column.size(); ++c) {
                if (own[c] != shared[c]) {
                    if (exceptions < entry.column.size()) {
                        entry.column[exceptions] = static_cast<uint16_t>(c);
                        entry.target[exceptions] = own[c];
                    }
                    ++exceptions;
                }
            }
            if (exceptions <= entry.column.size()) {
                entry.row = static_cast<uint16_t>(row);
                continue;
            }
            entry.column = {kNoColumn, kNoColumn};
        }
        entry.row = static_cast<uint16_t>(rows_.size() / columns_);
        rows_.insert(rows_.end(), own.begin(), own.end());
    }
    children_ = FlatPairMap<size_t>();
}

MergeIndex::MergeIndex(const std::vector<Merge>& merges, Vocabulary& vocabulary)
    : MergeIndex(merges) {
    // Characters that only the vocabulary names get symbols too, so that every character of a
    // text finds its id without building its text.
    for (const std::string& token : vocabulary.tokens()) {
        if (!token.empty() && walks_as_utf8(token) && utf8_step(token, 0).length == token.size()) {
            intern(token);
        }
    }
    is_left_.resize(symbol_ids_.size(), 0);
    is_right_.resize(symbol_ids_.size(), 0);
    root_children_.resize(symbol_ids_.size(), 0);
    column_of_.resize(symbol_ids_.size(), 0);
    vocabulary_ids_.assign(symbol_ids_.size(), kNoSymbol);
    for (const auto& [text, symbol] : symbol_ids_) {
        if (vocabulary.contains(text)) {
            vocabulary_ids_[symbol] = vocabulary.token_to_id(text);
        }
    }
    silent_ids_ = {vocabulary.pad_id(), vocabulary.bos_id(), vocabulary.eos_id()};
    token_spans_.reserve(vocabulary.size());
    for (size_t id = 0; id < vocabulary.size(); ++id) {
        const std::string& token = vocabulary.tokens()[id];
        const bool silent =
            std::find(silent_ids_.begin(), silent_ids_.end(), id) != silent_ids_.end();
        const uint32_t length = silent ? 0 : static_cast<uint32_t>(token.size());
        if (token.size() > UINT32_MAX - token_bytes_.size()) {
            token_spans_.clear();
            token_bytes_.clear();
            break;
        }
        token_spans_.push_back({static_cast<uint32_t>(token_bytes_.size()), length});
        token_bytes_.append(token, 0, length);
    }
    token_bytes_.append(kCopyBlock, '\0');
    vocabulary_stamp_ = vocabulary.take_map_stamp();
    fill_byte_columns();
}

template <typename Emit>
void MergeIndex::run(std::string_view text, Emit&& emit) const {
    // The piece being merged: its symbols and their byte lengths; ranks[p] is the merge that the
    // pair starting at symbol p waits for (kNoSymbol: none). Reused from piece to piece.
    std::vector<size_t> symbol;
    std::vector<size_t> length;
    std::vector<size_t> ranks;
    // Long pieces keep their symbols in place, linked both ways, and a tournament tree holds in
    // each inner slot the symbol of lowest rank below it, the leftmost among equals.
    std::vector<size_t> next;
    std::vector<size_t> prev;
    std::vector<size_t> tree;

    // The merge that runs next is the one of lowest rank, the leftmost among equals, as a
    // left-to-right pass takes overlapping occurrences (a a a). Short pieces keep their symbols
    // in place, linked, and find it by a scan for the least key: keys[p] is the rank of the pair
    // that starts at symbol p above p itself, so the least key is the lowest rank, leftmost.
    const auto key_of = [](size_t rank, size_t p) {
        return rank == kNoSymbol ? kNoKey : static_cast<uint32_t>(rank << kPositionBits | p);
    };
    const auto merge_short = [&](size_t count) {
        std::array<uint32_t, kShortPiece> keys;
        std::array<uint8_t, kShortPiece> next;
        std::array<uint8_t, kShortPiece> prev;
        for (size_t p = 0; p < count; ++p) {
            next[p] = static_cast<uint8_t>(p + 1);
            prev[p] = static_cast<uint8_t>(p - 1);
            keys[p] = p + 1 < count ? key_of(rank(symbol[p], symbol[p + 1], 0), p) : kNoKey;
        }
        while (true) {
            uint32_t least = kNoKey;
            for (size_t p = 0; p < count; ++p) {
                least = std::min(least, keys[p]);
            }
            if (least == kNoKey) {
                break;
            }
            const size_t p = least & ((1U << kPositionBits) - 1);
            const size_t m = least >> kPositionBits;
            const size_t q = next[p];
            symbol[p] = merged_of_[m];
            length[p] += length[q];
            keys[q] = kNoKey;
            next[p] = next[q];
            if (next[p] < count) {
                prev[next[p]] = static_cast<uint8_t>(p);
                keys[p] = key_of(rank(symbol[p], symbol[next[p]], m + 1), p);
            } else {
                keys[p] = kNoKey;
            }
            // The first symbol is never merged away, so every other one has a left neighbour.
            if (p > 0) {
                keys[prev[p]] = key_of(rank(symbol[prev[p]], symbol[p], m + 1), prev[p]);
            }
        }
        size_t kept = 0;
        for (size_t p = 0; p < count; p = next[p]) {
            symbol[kept] = symbol[p];
            length[kept] = length[p];
            ++kept;
        }
        return kept;
    };
    const auto merge_long = [&](size_t count) {
        next.resize(count);
        prev.resize(count);
        ranks.resize(count + 1);
        // Symbol `count` is a stand-in with no rank for the leaves past the last symbol.
        ranks[count] = kNoSymbol;
        for (size_t p = 0; p < count; ++p) {
            next[p] = p + 1 < count ? p + 1 : kNoSymbol;
            prev[p] = p > 0 ? p - 1 : kNoSymbol;
            ranks[p] = p + 1 < count ? rank(symbol[p], symbol[p + 1], 0) : kNoSymbol;
        }
        size_t leaves = 1;
        while (leaves < count) {
            leaves *= 2;
        }
        const auto wins = [&](size_t a, size_t b) {
            return ranks[a] < ranks[b] || (ranks[a] == ranks[b] && a < b);
        };
        const auto settle = [&](size_t slot) {
            const size_t a = tree[2 * slot];
            const size_t b = tree[2 * slot + 1];
            tree[slot] = wins(a, b) ? a : b;
        };
        const auto update = [&](size_t p, size_t rank) {
            ranks[p] = rank;
            for (size_t slot = (leaves + p) / 2; slot > 0; slot /= 2) {
                settle(slot);
            }
        };
        tree.assign(2 * leaves, count);
        for (size_t p = 0; p < count; ++p) {
            tree[leaves + p] = p;
        }
        for (size_t slot = leaves - 1; slot > 0; --slot) {
            settle(slot);
        }
        while (true) {
            const size_t p = tree[1];
            const size_t m = ranks[p];
            if (m == kNoSymbol) {
                break;
            }
            const size_t q = next[p];
            symbol[p] = merged_of_[m];
            length[p] += length[q];
            next[p] = next[q];
            update(q, kNoSymbol);
            if (next[p] != kNoSymbol) {
                prev[next[p]] = p;
                update(p, rank(symbol[p], symbol[next[p]], m + 1));
            } else {
                update(p, kNoSymbol);
            }
            if (prev[p] != kNoSymbol) {
                update(prev[p], rank(symbol[prev[p]], symbol[p], m + 1));
            }
        }
        size_t kept = 0;
        for (size_t p = 0; p != kNoSymbol; p = next[p]) {
            symbol[kept] = symbol[p];
            length[kept] = length[p];
            ++kept;
        }
        return kept;
    };

    // Equal pieces merge alike, so a piece is merged once and then looked up: in the cache this
    // index keeps across calls, or, while another call holds that, in one of this call's own when
    // the text is long enough to repeat its pieces.
    std::unique_lock<std::mutex> shared(cache_mutex_, std::try_to_lock);
    std::optional<PieceCache> own;
    PieceCache* cache = nullptr;
    if (shared.owns_lock()) {
        cache = cache_.get();
    } else if (text.size() >= kShortestCachedText) {
        cache = &own.emplace();
    }

    // Characters read and not yet handed on start at `head`, and `count` have been read: each
    // with its byte offset, its symbol (kNoRead for kNoSymbol), and how many occurrences of
    // merged texts begin (less end) spanning at the boundary before it; the spans of a boundary
    // are the sum of these up to it. The read after the last is written ahead: its offset ends
    // the last, and it already counts the end of any occurrence that the last one closes.
    struct Read {
        size_t offset;
        uint32_t character;
        int32_t opened;
    };
    static constexpr uint32_t kNoRead = ~uint32_t{0};
    const auto symbol_of = [](uint32_t character) {
        return character == kNoRead ? kNoSymbol : size_t{character};
    };
    // Room for `room` reads, left unset until written (a fortune's worth of zeros costs more
    // than its walk).
    std::unique_ptr<Read[]> reads;
    size_t room = 0;
    size_t count = 0;
    size_t head = 0;

    // Hands on reads [head, end) as one piece.
    const auto take_piece = [&](size_t end) {
        const size_t size = end - head;
        const size_t begin = reads[head].offset;
        const size_t stop = reads[end].offset;
        if (size < 2 || !merges_apply_) {
            for (size_t k = head; k < end; ++k) {
                emit(symbol_of(reads[k].character), reads[k].offset,
                     reads[k + 1].offset - reads[k].offset);
            }
            head = end;
            return;
        }
        // The piece's symbols after all merges, left in symbol and length; their count.
        const auto merge_piece = [&] {
            // The buffers only grow: every piece reads and writes its first `size` entries.
            if (symbol.size() < size) {
                symbol.resize(size);
                length.resize(size);
            }
            for (size_t k = 0; k < size; ++k) {
                symbol[k] = symbol_of(reads[head + k].character);
                length[k] = reads[head + k + 1].offset - reads[head + k].offset;
            }
            return size <= kShortPiece && short_keys_fit_ ? merge_short(size) : merge_long(size);
        };
        // Two characters merge to one symbol or stay two.
        if (size == 2) {
            const size_t left = symbol_of(reads[head].character);
            const size_t right = symbol_of(reads[head + 1].character);
            const size_t m = rank(left, right, 0);
            if (m == kNoSymbol) {
                const size_t middle = reads[head + 1].offset;
                emit(left, begin, middle - begin);
                emit(right, middle, stop - middle);
            } else {
                emit(merged_of_[m], begin, stop - begin);
            }
            head = end;
            return;
        }
        // Hands on the first `kept` symbols that merge_piece left.
        const auto emit_merged = [&](size_t kept) {
            size_t at = begin;
            for (size_t k = 0; k < kept; ++k) {
                emit(symbol[k], at, length[k]);
                at += length[k];
            }
            head = end;
        };
        // A piece of a few characters merges faster than it is looked up.
        if (size < kShortestCachedPiece || cache == nullptr) {
            emit_merged(merge_piece());
            return;
        }
        const std::string_view piece = text.substr(begin, stop - begin);
        const uint64_t hash = piece_hash(piece);
        PieceCache::Symbols found = cache->find(piece, hash);
        if (found.count == 0) {
            const size_t kept = merge_piece();
            cache->add(piece, hash, symbol.data(), length.data(), kept);
            emit_merged(kept);
            return;
        }
        size_t at = begin;
        for (size_t k = 0; k < found.count; ++k) {
            const uint32_t id = found.pairs[2 * k];
            const uint32_t bytes = found.pairs[2 * k + 1];
            emit(id == PieceCache::kNoId ? kNoSymbol : size_t{id}, at, size_t{bytes});
            at += bytes;
        }
        head = end;
    };

    // Boundary j lies before read j; those below `decided` are settled, and each one that no
    // occurrence spans ends a piece. `spans` counts the occurrences over boundary `decided` - 1.
    size_t decided = 1;
    size_t state = 0;
    int64_t spans = 0;
    const auto settle = [&] {
        spans += reads[decided].opened;
        if (spans == 0) {
            take_piece(decided);
        }
    };
    // Reads the text a chunk at a time, with room for the chunk's reads made before it. What
    // every character touches is held in locals, which the compiler keeps in registers, and is
    // written back when the walk ends.
    const auto walk = [&](auto move, const auto* states) {
        const char* const bytes = text.data();
        const size_t size = text.size();
        const size_t* const byte_ids = byte_ids_.data();
        const uint32_t* const byte_columns = byte_columns_.data();
        size_t n = count;
        size_t at = state;
        const auto* here = states + at;
        size_t d = decided;
        int64_t open = spans;
        for (size_t pos = 0; pos < size;) {
            const size_t chunk_end = std::min(size, pos + kWalkChunk);
            if (room < n + (chunk_end - pos) + 2) {
                // Enough for the whole text, or for what is kept of it, before the first growth.
                const size_t grown = std::max({2 * room, n + (chunk_end - pos) + 2,
                                               std::min(size, kReadsKept + kWalkChunk) + 2});
                std::unique_ptr<Read[]> more(new Read[grown]);
                if (room == 0) {
                    more[0] = Read{0, kNoRead, 0};
                } else {
                    std::copy(reads.get(), reads.get() + n + 1, more.get());
                }
                reads = std::move(more);
                room = grown;
            }
            Read* const read = reads.get();
            while (pos < chunk_end) {
                size_t character = kNoSymbol;
                size_t column = 0;
                size_t step_length = 1;
                const auto byte = static_cast<unsigned char>(bytes[pos]);
                if (byte < 0x80) {
                    character = byte_ids[byte];
                    column = byte_columns[byte];
                } else {
                    const Utf8Step step = utf8_multibyte_step(text, pos);
                    if (step.fault != nullptr) {
                        throw std::runtime_error(step.fault);
                    }
                    step_length = step.length;
                    character = character_id(text.substr(pos, step_length));
                    column = character == kNoSymbol ? 0 : column_of_[character];
                }
                const size_t k = n++;
                read[k].character = static_cast<uint32_t>(character);
                pos += step_length;
                read[k + 1].offset = pos;
                read[k + 1].opened = -1;
                at = move(at, *here, character, column);
                here = states + at;
                // The longest merged text ending here spans the boundaries inside it, k + 2 -
                // match to k (none when it is shorter than two characters: then the +1 meets the
                // -1 at k + 1). Later occurrences start at or after the first character of the
                // state's prefix, so every boundary before that is settled, and none of those
                // spanned here (each prefix of this occurrence was a state's prefix when read).
                read[k + 1 - here->reach].opened += 1;
                const size_t last = k + 1 - here->lag;
                for (; d <= last; ++d) {
                    open += read[d].opened;
                    if (open == 0) {
                        take_piece(d);
                    }
                }
            }
            // Reads before `head` are done with; drop them now and then.
            if (head >= kReadsKept) {
                std::copy(reads.get() + head, reads.get() + n + 1, reads.get());
                d -= head;
                n -= head;
                head = 0;
            }
        }
        count = n;
        state = at;
        decided = d;
        spans = open;
    };
    if (table_.empty()) {
        walk([&](size_t from, const StateSpan&, size_t character,
                 size_t) { return step(from, character); },
             spans_.data());
    } else {
        const uint16_t* const rows = rows_.data();
        const size_t columns = columns_;
        walk([rows, columns](size_t, const TableState& from, size_t,
                             size_t column) { return table_move(from, rows, columns, column); },
             table_.data());
    }
    for (; decided < count; ++decided) {
        settle();
    }
    if (head < count) {
        take_piece(count);
    }
}

std::vector<std::string_view> MergeIndex::apply(std::string_view text) const {
    std::vector<std::string_view> pieces;
    run(text, [&](size_t, size_t offset, size_t length) {
        pieces.push_back(text.substr(offset, length));
    });
    return pieces;
}

void MergeIndex::encode(std::string_view text, const Vocabulary& vocabulary,
                        std::vector<size_t>& ids) const {
    if (vocabulary_stamp_ && vocabulary.map_stamp() == vocabulary_stamp_) {
        // A symbol without an id was not listed, nor was a character that has no symbol.
        const size_t unk = vocabulary.unk_id();
        run(text, [&](size_t symbol, size_t, size_t) {
            const size_t id = symbol == kNoSymbol ? kNoSymbol : vocabulary_ids_[symbol];
            ids.push_back(id == kNoSymbol ? unk : id);
        });
        return;
    }
    std::string token;
    run(text, [&](size_t, size_t offset, size_t length) {
        token.assign(text.substr(offset, length));
        ids.push_back(vocabulary.token_to_id(token));
    });
}

void MergeIndex::decode(const std::vector<size_t>& ids, const Vocabulary& vocabulary,
                        std::string& text) const {
    const std::string& unk = vocabulary.unk_token();
    const size_t size = vocabulary.size();
    const std::array<size_t, 3> silent = {vocabulary.pad_id(), vocabulary.bos_id(),
                                          vocabulary.eos_id()};
    if (!vocabulary_stamp_ || vocabulary.map_stamp() != vocabulary_stamp_ ||
        silent != silent_ids_ || token_spans_.size() != size) {
        for (const size_t id : ids) {
            if (id >= size) {
                text += unk;
            } else if (std::find(silent.begin(), silent.end(), id) == silent.end()) {
                text += vocabulary.tokens()[id];
            }
        }
        return;
    }
    // One pass: the text grows as it fills, always with room for a block copy past its end.
    size_t used = text.size();
    text.resize(used + ids.size() * 4 + kCopyBlock);
    char* out = text.data() + used;
    char* end = text.data() + text.size();
    const auto room = [&](size_t length) {
        if (static_cast<size_t>(end - out) < length + kCopyBlock) {
            used = static_cast<size_t>(out - text.data());
            text.resize(std::max(text.size() * 2, used + length + kCopyBlock));
            out = text.data() + used;
            end = text.data() + text.size();
        }
    };
    const char* bytes = token_bytes_.data();
    for (const size_t id : ids) {
        if (id >= size) {
            room(unk.size());
            std::memcpy(out, unk.data(), unk.size());
            out += unk.size();
            continue;
        }
        const TokenSpan span = token_spans_[id];
        room(span.length);
        // The buffer is padded past every text.
        if (span.length <= kCopyBlock) {
            std::memcpy(out, bytes + span.offset, kCopyBlock);
        } else {
            std::memcpy(out, bytes + span.offset, span.length);
        }
        out += span.length;
    }
    text.resize(static_cast<size_t>(out - text.data()));
}

}  // namespace dakro
