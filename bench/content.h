// The three kinds of file content the benchmarks measure: random bytes, one
// repeated byte value, and English-like text. Deterministic for a seed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

enum class content { random, same, text };

// content_name(): "random", "same" or "text".
inline const char* content_name(content c) {
    switch (c) {
        case content::random: return "random";
        case content::same: return "same";
        case content::text: return "text";
    }
    return "?";
}

// A source of bytes of one kind of content. fill() continues where the last
// call stopped, so a file can be written in pieces of any size.
class content_source {
public:
    // Takes the kind of content and a seed for the random choices.
    explicit content_source(content kind, std::uint64_t seed = 1) : kind_(kind), state_(seed) {}

    // fill(): writes the next `n` bytes of the content to `out`.
    void fill(unsigned char* out, std::size_t n) {
        switch (kind_) {
            case content::random: fill_random(out, n); break;
            case content::same: std::memset(out, 'a', n); break;
            case content::text: fill_text(out, n); break;
        }
    }

private:
    // splitmix64: fast, and every output bit is well mixed.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }

    void fill_random(unsigned char* out, std::size_t n) {
        for (; n >= 8; out += 8, n -= 8) {
            const std::uint64_t w = next();
            std::memcpy(out, &w, 8);
        }
        if (n > 0) {
            const std::uint64_t w = next();
            std::memcpy(out, &w, n);
        }
    }

    // Text: common English words, sentences of 4 to 19 words beginning with
    // a capital and ending in a full stop, an occasional comma, and lines
    // broken near 72 columns.
    void fill_text(unsigned char* out, std::size_t n) {
        while (n > 0) {
            if (pending_.empty()) make_word();
            const std::size_t k = n < pending_.size() ? n : pending_.size();
            std::memcpy(out, pending_.data(), k);
            pending_.remove_prefix(k);
            out += k;
            n -= k;
        }
    }

    void make_word() {
        static constexpr std::array<std::string_view, 128> words = {
            "the",   "of",    "and",    "to",    "a",     "in",     "is",     "you",   "that",  "it",     "he",
            "was",   "for",   "on",     "are",   "as",    "with",   "his",    "they",  "I",     "at",     "be",
            "this",  "have",  "from",   "or",    "one",   "had",    "by",     "word",  "but",   "not",    "what",
            "all",   "were",  "we",     "when",  "your",  "can",    "said",   "there", "use",   "an",     "each",
            "which", "she",   "do",     "how",   "their", "if",     "will",   "up",    "other", "about",  "out",
            "many",  "then",  "them",   "these", "so",    "some",   "her",    "would", "make",  "like",   "him",
            "into",  "time",  "has",    "look",  "two",   "more",   "write",  "go",    "see",   "number", "no",
            "way",   "could", "people", "my",    "than",  "first",  "water",  "been",  "call",  "who",    "its",
            "now",   "find",  "long",   "down",  "day",   "did",    "get",    "come",  "made",  "may",    "part",
            "over",  "new",   "sound",  "take",  "only",  "little", "work",   "know",  "place", "year",   "live",
            "back",  "give",  "most",   "very",  "after", "thing",  "our",    "just",  "name",  "good",   "sentence",
            "man",   "think", "say",    "great", "where", "help",   "through"};
        // Word of rank r is drawn with weight 1/(r + 2.7), the way word
        // frequencies in English fall off with their rank.
        static const std::array<double, words.size()> cumulative = [] {
            std::array<double, words.size()> c{};
            double s = 0.0;
            for (std::size_t r = 0; r < c.size(); ++r) c[r] = s += 1.0 / (static_cast<double>(r) + 2.7);
            return c;
        }();
        const double u = static_cast<double>(next() >> 11) * 0x1p-53 * cumulative.back();
        std::size_t r =
            static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
        if (r >= words.size()) r = words.size() - 1;

        std::size_t len = 0;
        const std::string_view w = words[r];
        if (column_ > 0) word_[len++] = ' ';
        for (const char c : w) word_[len++] = c;
        if (left_in_sentence_ == 0) {
            // First word of a sentence.
            left_in_sentence_ = 4 + next() % 16;
            char& first = word_[column_ > 0 ? 1 : 0];
            if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
        }
        if (--left_in_sentence_ == 0) {
            word_[len++] = '.';
        } else if (next() % 12 == 0) {
            word_[len++] = ',';
        }
        column_ += len;
        if (column_ >= 72) {
            word_[len++] = '\n';
            column_ = 0;
        }
        pending_ = std::string_view(word_.data(), len);
    }

    content kind_;
    std::uint64_t state_;
    std::array<char, 32> word_{};
    std::string_view pending_;
    std::size_t column_ = 0;
    std::size_t left_in_sentence_ = 0;
};
