#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>

#include "MaskParts.h"

namespace logmask::detail {

// ---- Spans -------------------------------------------------------------

void Spans::add(size_t start, size_t end)
{
    if (start >= end)
        return;
    if (m_spans.empty() || m_spans.back().end < start) {
        m_spans.push_back({start, end});
        return;
    }
    if (m_spans.back().start <= start) {
        m_spans.back().end = std::max(m_spans.back().end, end);
        return;
    }
    // Spans are disjoint and sorted, so their ends rise too.
    auto first = std::lower_bound(m_spans.begin(), m_spans.end(), start,
                                  [](const Span& span, size_t at) { return span.end < at; });
    auto last = first;
    while (last != m_spans.end() && last->start <= end) {
        start = std::min(start, last->start);
        end = std::max(end, last->end);
        ++last;
    }
    if (first == last) {
        m_spans.insert(first, {start, end});
        return;
    }
    *first = {start, end};
    m_spans.erase(first + 1, last);
}

void Spans::add_decoded(const Spans& decoded, const std::vector<uint32_t>& from)
{
    for (const Span& span : decoded.all())
        add(from[span.start], from[span.end]);
}

// ---- Hashes of values that are checked whole ---------------------------

namespace {

constexpr uint64_t kModulus = (uint64_t(1) << 61) - 1;

uint64_t mul_mod(uint64_t a, uint64_t b)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const uint64_t folded = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
    return folded >= kModulus ? folded - kModulus : folded;
}

uint64_t add_mod(uint64_t a, uint64_t b)
{
    const uint64_t sum = a + b;
    return sum >= kModulus ? sum - kModulus : sum;
}

// A base drawn once per process: the values are the cloud's to choose, and
// a fixed base would let them be chosen to collide.
const std::vector<uint64_t>& powers()
{
    static const std::vector<uint64_t>& table = *[] {
        uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        reinterpret_cast<uintptr_t>(&seed);
        try {
            std::random_device device;
            seed ^= (uint64_t(device()) << 32) ^ device();
        } catch (...) {
            // No source of entropy: the clock's and the stack's bits stand.
        }
        const uint64_t base = seed % (kModulus - (1 << 20)) + (1 << 20);
        auto* p = new std::vector<uint64_t>(kLongestValue + 1);
        (*p)[0] = 1;
        for (size_t i = 1; i < p->size(); ++i)
            (*p)[i] = mul_mod((*p)[i - 1], base);
        return p;
    }();
    return table;
}

uint64_t hash_of(std::string_view text)
{
    const uint64_t base = powers()[1];
    uint64_t h = 0;
    for (const char c : text)
        h = add_mod(mul_mod(h, base), static_cast<unsigned char>(c) + 1);
    return h;
}

constexpr unsigned kFilterBitsLog2 = 16;

uint32_t key_at(const unsigned char* at)
{
    uint32_t key = 0;
    std::memcpy(&key, at, sizeof(key));
    return key;
}

size_t filter_slot(uint32_t key)
{
    return static_cast<size_t>((key * 0x9E3779B1u) >> (32 - kFilterBitsLog2));
}

bool whole_token_at(std::string_view text, size_t start, size_t end)
{
    return (!is_ascii_alnum(text[start]) || start == 0 || !is_ascii_alnum(text[start - 1])) &&
           (!is_ascii_alnum(text[end - 1]) || end == text.size() || !is_ascii_alnum(text[end]));
}

// The failure function of the Knuth-Morris-Pratt search for `pattern`.
std::vector<uint32_t> failures(std::string_view pattern)
{
    std::vector<uint32_t> fail(pattern.size(), 0);
    for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k])
            k = fail[k - 1];
        if (pattern[i] == pattern[k])
            ++k;
        fail[i] = static_cast<uint32_t>(k);
    }
    return fail;
}

// The longest prefix of `pattern` that the text read so far ends with, after
// reading c, where k was that length before.
size_t kmp_step(std::string_view pattern, const std::vector<uint32_t>& fail, size_t k, char c)
{
    if (k == pattern.size())
        k = fail[k - 1];
    while (k > 0 && pattern[k] != c)
        k = fail[k - 1];
    return pattern[k] == c ? k + 1 : 0;
}

} // namespace

Pattern::Pattern(std::string text, bool whole_token, bool head_only)
    : text(std::move(text)), whole_token(whole_token), head_only(head_only)
{
    checked = !head_only && this->text.size() > kLongValueHead &&
              !std::all_of(this->text.begin(), this->text.end(), is_token_char);
    if (checked)
        hash = hash_of(this->text);
}

// What one search keeps as it goes: where the last run of token characters
// looked at ends, up to where values were checked whole, and the hashes of
// the text's prefixes once a check needs them.
class ValueMatcher::Scan {
public:
    static constexpr size_t kKeptPrefixes = size_t(1) << 17;

    explicit Scan(std::string_view text)
        : m_text(text), m_powers(powers()), m_prefixes(ThreadKept<std::vector<uint64_t>>::get(m_spare))
    {
    }

    std::string_view text() const { return m_text; }

    size_t run_end(size_t start)
    {
        if (start < m_run_start || start >= m_run_end) {
            m_run_start = start;
            m_run_end = start;
            while (m_run_end < m_text.size() && is_token_char(m_text[m_run_end]))
                ++m_run_end;
        }
        return m_run_end;
    }

    ~Scan()
    {
        // A buffer grown for a text far longer than lines are goes.
        if (m_prefix != nullptr && m_prefixes.size() > kKeptPrefixes)
            std::vector<uint64_t>().swap(m_prefixes);
    }

    uint64_t hash(size_t start, size_t length)
    {
        if (m_prefix == nullptr) {
            std::vector<uint64_t>& buffer = m_prefixes;
            if (buffer.size() < m_text.size() + 1)
                buffer.resize(m_text.size() + 1);
            m_prefix = buffer.data();
            const uint64_t base = m_powers[1];
            m_prefix[0] = 0;
            for (size_t i = 0; i < m_text.size(); ++i)
                m_prefix[i + 1] = add_mod(mul_mod(m_prefix[i], base), static_cast<unsigned char>(m_text[i]) + 1);
        }
        const uint64_t shifted = mul_mod(m_prefix[start], m_powers[length]);
        return add_mod(m_prefix[start + length], kModulus - shifted);
    }

    size_t checked_until = 0;

private:
    std::string_view m_text;
    const std::vector<uint64_t>& m_powers;
    // The hashes of the text's prefixes, in the buffer the thread keeps.
    std::vector<uint64_t> m_spare;
    std::vector<uint64_t>& m_prefixes;
    size_t m_run_start = 0;
    size_t m_run_end = 0;
    uint64_t* m_prefix = nullptr;
};

ValueMatcher::ValueMatcher(std::vector<Pattern> patterns) : m_patterns(std::move(patterns))
{
    m_patterns.erase(std::remove_if(m_patterns.begin(), m_patterns.end(),
                                    [](const Pattern& p) {
                                        return p.text.size() < kShortestCredential ||
                                               p.text.size() > kLongestValue;
                                    }),
                     m_patterns.end());
    auto head = [&](uint32_t i) {
        const std::string& text = m_patterns[i].text;
        return std::string_view(text).substr(0, std::min(text.size(), kLongValueHead));
    };
    std::vector<uint32_t> order(m_patterns.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return head(a) < head(b); });

    // The trie of heads, built in their sorted order: each head shares its
    // path with the one before for as long as they agree.
    size_t most_nodes = 1;
    for (uint32_t i = 0; i < m_patterns.size(); ++i)
        most_nodes += head(i).size();
    std::vector<uint32_t> first_child(1, 0);
    std::vector<uint32_t> last_child(1, 0);
    std::vector<uint32_t> next_sibling(1, 0);
    std::vector<unsigned char> byte(1, 0);
    std::vector<uint32_t> group_of(1, 0);
    for (auto* v : {&first_child, &last_child, &next_sibling, &group_of})
        v->reserve(most_nodes);
    byte.reserve(most_nodes);
    std::vector<uint32_t> path(1, 0);
    path.reserve(kLongValueHead + 1);
    std::vector<std::pair<uint32_t, Check>> checks;
    std::string_view previous;
    for (const uint32_t index : order) {
        const Pattern& pattern = m_patterns[index];
        const std::string_view h = head(index);
        size_t common = 0;
        while (common < h.size() && common < previous.size() && h[common] == previous[common])
            ++common;
        path.resize(common + 1);
        for (size_t d = common; d < h.size(); ++d) {
            const auto node = static_cast<uint32_t>(first_child.size());
            first_child.push_back(0);
            last_child.push_back(0);
            next_sibling.push_back(0);
            byte.push_back(static_cast<unsigned char>(h[d]));
            group_of.push_back(0);
            const uint32_t parent = path[d];
            if (first_child[parent] == 0)
                first_child[parent] = node;
            else
                next_sibling[last_child[parent]] = node;
            last_child[parent] = node;
            path.push_back(node);
        }
        previous = h;
        const uint32_t terminal = path[h.size()];
        if (group_of[terminal] == 0) {
            m_groups.push_back(Group{});
            m_groups.back().length = static_cast<uint32_t>(h.size());
            group_of[terminal] = static_cast<uint32_t>(m_groups.size());
        }
        Group& group = m_groups[group_of[terminal] - 1];
        if (pattern.head_only || pattern.text.size() > kLongValueHead) {
            group.longer = true;
            if (pattern.checked)
                checks.emplace_back(group_of[terminal] - 1,
                                    Check{pattern.hash, static_cast<uint32_t>(pattern.text.size()), index, 0});
        } else {
            group.complete = true;
            group.complete_anywhere = group.complete_anywhere || !pattern.whole_token;
        }
        m_longest = std::max(m_longest, pattern.text.size());
    }
    // By group, longest first, then by hash: a check hashes the text once
    // for each length and looks the hash up.
    std::sort(checks.begin(), checks.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.length != b.second.length ? a.second.length > b.second.length : a.second.hash < b.second.hash;
    });
    for (size_t i = 0; i < checks.size(); ++i) {
        Group& group = m_groups[checks[i].first];
        if (group.check_count == 0)
            group.first_check = static_cast<uint32_t>(i);
        ++group.check_count;
        m_checks.push_back(checks[i].second);
    }
    for (size_t i = m_checks.size(); i-- > 0;) {
        const bool same = i + 1 < m_checks.size() && checks[i + 1].first == checks[i].first &&
                          m_checks[i + 1].length == m_checks[i].length;
        m_checks[i].same_end = same ? m_checks[i + 1].same_end : static_cast<uint32_t>(i + 1);
    }

    // Edges laid out breadth first, then the failure links, which need
    // every shallower node's link first.
    const size_t count = first_child.size();
    m_nodes.resize(count);
    m_edge_bytes.reserve(count);
    m_edge_targets.reserve(count);
    std::vector<uint32_t> queue;
    queue.reserve(count);
    queue.push_back(0);
    for (size_t q = 0; q < queue.size(); ++q) {
        const uint32_t node = queue[q];
        m_nodes[node].edges = static_cast<uint32_t>(m_edge_bytes.size());
        for (uint32_t child = first_child[node]; child != 0; child = next_sibling[child]) {
            m_edge_bytes.push_back(byte[child]);
            m_edge_targets.push_back(child);
            queue.push_back(child);
        }
        m_nodes[node].edge_count = static_cast<uint32_t>(m_edge_bytes.size()) - m_nodes[node].edges;
    }
    for (uint32_t e = 0; e < m_nodes[0].edge_count; ++e)
        m_root[m_edge_bytes[e]] = m_edge_targets[e];
    for (const uint32_t node : queue) {
        const Node& parent = m_nodes[node];
        for (uint32_t e = parent.edges; e < parent.edges + parent.edge_count; ++e) {
            const uint32_t child = m_edge_targets[e];
            m_nodes[child].fail = node == 0 ? 0 : step(parent.fail, m_edge_bytes[e]);
            const uint32_t shorter = m_nodes[m_nodes[child].fail].output;
            if (group_of[child] != 0) {
                m_nodes[child].output = group_of[child];
                m_groups[group_of[child] - 1].next = shorter;
            } else {
                m_nodes[child].output = shorter;
            }
        }
    }

    m_filter.assign((size_t(1) << kFilterBitsLog2) / 64, 0);
    for (const Pattern& pattern : m_patterns) {
        const size_t slot = filter_slot(key_at(reinterpret_cast<const unsigned char*>(pattern.text.data())));
        m_filter[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
}

uint32_t ValueMatcher::step(uint32_t state, unsigned char c) const
{
    for (;;) {
        if (state == 0)
            return m_root[c];
        const Node& node = m_nodes[state];
        for (uint32_t e = node.edges; e < node.edges + node.edge_count; ++e) {
            if (m_edge_bytes[e] == c)
                return m_edge_targets[e];
        }
        state = node.fail;
    }
}

size_t ValueMatcher::next_start(const unsigned char* text, size_t size, size_t from) const
{
    for (size_t at = from; at + kShortestCredential <= size; ++at) {
        const size_t slot = filter_slot(key_at(text + at));
        if ((m_filter[slot >> 6] >> (slot & 63)) & 1)
            return at;
    }
    return std::string_view::npos;
}

size_t ValueMatcher::extend(const Group& group, size_t start, Scan& scan) const
{
    const std::string_view text = scan.text();
    size_t stop = std::max(start + group.length, scan.run_end(start));
    // Each check masks at least a head's length: checks are at most one
    // per that much text, whatever the text and the values.
    if (group.check_count == 0 || start < scan.checked_until)
        return stop;
    const auto first = m_checks.begin() + group.first_check;
    const auto last = first + group.check_count;
    for (auto same = first; same != last && start + same->length > stop;) {
        const uint32_t length = same->length;
        const auto end = m_checks.begin() + same->same_end;
        if (start + length <= text.size()) {
            const uint64_t hash = scan.hash(start, length);
            auto found = std::lower_bound(same, end, hash, [](const Check& c, uint64_t h) { return c.hash < h; });
            for (; found != end && found->hash == hash; ++found) {
                if (text.compare(start, length, m_patterns[found->pattern].text) == 0) {
                    stop = start + length;
                    break;
                }
            }
        }
        same = end;
    }
    scan.checked_until = stop;
    return stop;
}

void ValueMatcher::find(std::string_view text, Spans& spans) const
{
    if (m_patterns.empty() || text.size() < kShortestCredential)
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    Scan scan(text);
    size_t at = 0;
    for (;;) {
        const size_t start = next_start(bytes, text.size(), at);
        if (start == std::string_view::npos)
            return;
        // From a possible start on, the automaton reads every byte until no
        // head is under way; then the filter takes over again.
        uint32_t state = 0;
        at = start;
        do {
            state = step(state, bytes[at++]);
            for (uint32_t g = m_nodes[state].output; g != 0; g = m_groups[g - 1].next) {
                const Group& group = m_groups[g - 1];
                const size_t begin = at - group.length;
                size_t stop = 0;
                if (group.complete && (group.complete_anywhere || whole_token_at(text, begin, at)))
                    stop = at;
                if (group.longer)
                    stop = std::max(stop, extend(group, begin, scan));
                if (stop != 0) {
                    // Shorter heads that end here lie inside this one.
                    spans.add(begin, stop);
                    break;
                }
            }
        } while (state != 0 && at < text.size());
    }
}

bool ValueMatcher::any_in(std::string_view text) const
{
    Spans found;
    find(text, found);
    return !found.empty();
}

size_t ValueMatcher::leading_fragment(std::string_view text) const
{
    const std::string_view start = text.substr(0, std::min(text.size(), m_longest));
    if (start.size() < 4)
        return 0;
    const std::vector<uint32_t> fail = failures(start);
    size_t longest = 0;
    for (const Pattern& pattern : m_patterns) {
        // A fragment's first four characters stand in the value.
        if (memmem(pattern.text.data(), pattern.text.size(), start.data(), 4) == nullptr)
            continue;
        size_t k = 0;
        for (const char c : pattern.text)
            k = kmp_step(start, fail, k, c);
        // The fragment ends where the value does.
        const bool word_end = pattern.whole_token && is_ascii_alnum(pattern.text.back());
        while (k >= 4 && word_end && k < text.size() && is_ascii_alnum(text[k]))
            k = fail[k - 1];
        if (k >= 4)
            longest = std::max(longest, k);
    }
    return longest;
}

size_t ValueMatcher::trailing_fragment(std::string_view text) const
{
    const std::string_view end = text.substr(text.size() - std::min(text.size(), m_longest));
    if (end.size() < 4)
        return 0;
    const std::string reversed(end.rbegin(), end.rend());
    const std::vector<uint32_t> fail = failures(reversed);
    size_t longest = 0;
    for (const Pattern& pattern : m_patterns) {
        if (memmem(pattern.text.data(), pattern.text.size(), end.data() + end.size() - 4, 4) == nullptr)
            continue;
        size_t k = 0;
        for (auto c = pattern.text.rbegin(); c != pattern.text.rend(); ++c)
            k = kmp_step(reversed, fail, k, *c);
        // The fragment starts where the value does.
        const bool word_start = pattern.whole_token && is_ascii_alnum(pattern.text.front());
        while (k >= 4 && word_start && k < text.size() && is_ascii_alnum(text[text.size() - k - 1]))
            k = fail[k - 1];
        if (k >= 4)
            longest = std::max(longest, k);
    }
    return longest;
}

bool ValueMatcher::inside_a_value(std::string_view text) const
{
    if (text.size() < 4)
        return false;
    return std::any_of(m_patterns.begin(), m_patterns.end(), [&](const Pattern& pattern) {
        return pattern.text.size() > text.size() &&
               memmem(pattern.text.data(), pattern.text.size(), text.data(), text.size()) != nullptr;
    });
}

} // namespace logmask::detail
