#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#include "MaskParts.h"

namespace logmask::detail {

// ---- Spans -------------------------------------------------------------

void Spans::add_before(size_t start, size_t end)
{
    if (start >= end)
        return;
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
    // Where a decoded text's characters came from rises with them: the
    // spans stay in order.
    Spans received;
    for (const Span& span : decoded.all())
        received.add(from[span.start], from[span.end]);
    merge(received);
}

void Spans::merge(const Spans& other)
{
    if (other.m_spans.empty())
        return;
    std::vector<Span> merged;
    merged.reserve(m_spans.size() + other.m_spans.size());
    auto put = [&](const Span& span) {
        if (merged.empty() || merged.back().end < span.start)
            merged.push_back(span);
        else
            merged.back().end = std::max(merged.back().end, span.end);
    };
    auto mine = m_spans.begin();
    auto theirs = other.m_spans.begin();
    while (mine != m_spans.end() || theirs != other.m_spans.end()) {
        if (theirs == other.m_spans.end() || (mine != m_spans.end() && mine->start <= theirs->start))
            put(*mine++);
        else
            put(*theirs++);
    }
    m_spans = std::move(merged);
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
    static const std::vector<uint64_t>* table = [] {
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
    return *table;
}

uint64_t hash_of(std::string_view text)
{
    const uint64_t base = powers()[1];
    uint64_t h = 0;
    for (const char c : text)
        h = add_mod(mul_mod(h, base), static_cast<unsigned char>(c) + 1);
    return h;
}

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

// Whether a terminal control sequence ends just before `end`: an escape
// sequence (ESC, intermediate bytes, a final byte from "0" to "~"), or a CSI
// or a DCS's opening (ESC "[" or ESC "P", or the C1 byte 0x9b or 0x90, raw
// or as UTF-8 writes it, then parameter and intermediate bytes and a final
// byte from "@" to "~"). Its final byte
// may be a letter or a digit ("ESC[1m", "ESC[2C", "ESC7", "ESC(B"), which a
// terminal does not show: what follows stands apart from it. Only the
// parameter and intermediate bytes before that final byte are read back
// over, none of them a letter, so that a text costs a few steps a byte
// however many values start in it.
bool control_sequence_ends(std::string_view text, size_t end)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    auto within = [](unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; };
    const unsigned char last = byte(end - 1);
    size_t i = end - 1;
    while (i > 0 && within(byte(i - 1), 0x20, 0x2f))
        --i;
    if (i > 0 && byte(i - 1) == 0x1b)
        return within(last, 0x30, 0x7e);
    if (!within(last, 0x40, 0x7e))
        return false;
    while (i > 0 && within(byte(i - 1), 0x30, 0x3f))
        --i;
    if (i == 0)
        return false;
    const unsigned char opening = byte(i - 1);
    return opening == 0x9b || opening == 0x90 || ((opening == '[' || opening == 'P') && i > 1 && byte(i - 2) == 0x1b);
}

// Whether a letter or a digit at `at` would go on a token that stands
// before it. A control character or a whole control sequence parts them.
bool touches_before(std::string_view text, size_t at)
{
    return at > 0 && is_ascii_alnum(text[at - 1]) && !control_sequence_ends(text, at);
}

bool whole_token_at(std::string_view text, size_t start, size_t end)
{
    return (!is_ascii_alnum(text[start]) || !touches_before(text, start)) &&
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

// What one search keeps as it goes, for all automata: where the last run of
// token characters looked at ends, and the hashes of the text's prefixes
// once a check needs them.
class HeadAutomaton::Scan {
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

inline HeadAutomaton::View HeadAutomaton::view() const
{
    return {m->nodes.data(), m->edge_bytes.data(), m->edge_targets.data(), m->tables.data(), m_root.data()};
}

inline uint32_t HeadAutomaton::step(const View& v, uint32_t state, unsigned char c)
{
    while (state != 0) {
        const Node& node = v.nodes[state];
        if (node.shape <= kListedEdges) {
            const unsigned char* bytes = v.edge_bytes + node.edges;
            for (uint32_t e = 0; e < node.shape; ++e) {
                if (bytes[e] == c)
                    return v.edge_targets[node.edges + e];
            }
        } else if (const uint32_t next = v.tables[size_t(node.shape - kListedEdges - 1) * 256 + c]; next != 0) {
            return next;
        }
        state = node.fail;
    }
    return v.root[c];
}

std::unique_ptr<HeadAutomaton::Arrays> HeadAutomaton::Pool::take()
{
    std::unique_ptr<Arrays> taken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken = std::move(m_kept);
    }
    return taken != nullptr ? std::move(taken) : std::make_unique<Arrays>();
}

HeadAutomaton::~HeadAutomaton()
{
    // Emptied here, where the values' forms may go; the pool keeps the
    // memory only.
    m->patterns.clear();
    m->owners.clear();
    m->nodes.clear();
    m->edge_bytes.clear();
    m->edge_targets.clear();
    m->tables.clear();
    m->groups.clear();
    m->checks.clear();
    std::lock_guard<std::mutex> lock(m_pool.m_mutex);
    if (m_pool.m_kept == nullptr)
        m_pool.m_kept = std::move(m);
}

HeadAutomaton::HeadAutomaton(std::unique_ptr<Arrays> arrays, Scratch& scratch, Pool& pool)
    : m(std::move(arrays)), m_pool(pool)
{
    // The trie of heads, made in their sorted order: each head shares its
    // path with the one before for as long as they agree, so that nodes
    // come parent first and a node's children in the order of their bytes.
    // Until the failure links are made, a node's output is the group of
    // the head that ends there.
    auto common_prefix = [](std::string_view a, std::string_view b) {
        size_t common = 0;
        while (common < a.size() && common < b.size() && a[common] == b[common])
            ++common;
        return common;
    };
    size_t node_count = 1;
    std::string_view previous;
    for (const Pattern* pattern : m->patterns) {
        const std::string_view h = head_of(*pattern);
        node_count += h.size() - common_prefix(h, previous);
        previous = h;
    }
    reserve_ahead(scratch.made, node_count);
    reserve_ahead(scratch.children, node_count);
    reserve_ahead(m->nodes, node_count);
    reserve_ahead(m->groups, m->patterns.size());
    scratch.made.resize(node_count);
    scratch.children.assign(node_count, 0);
    m->nodes.resize(node_count);
    Made* made = scratch.made.data();
    uint32_t* children = scratch.children.data();
    Node* nodes = m->nodes.data();
    std::vector<std::pair<uint32_t, Check>>& checks = scratch.checks;
    checks.clear();
    uint32_t count = 1;
    uint32_t path[kLongValueHead + 1] = {};
    previous = std::string_view();
    for (uint32_t index = 0; index < m->patterns.size(); ++index) {
        const Pattern& pattern = *m->patterns[index];
        const std::string_view h = head_of(pattern);
        for (size_t d = common_prefix(h, previous); d < h.size(); ++d) {
            made[count] = {path[d], static_cast<unsigned char>(h[d])};
            ++children[path[d]];
            path[d + 1] = count++;
        }
        previous = h;
        Node& terminal = nodes[path[h.size()]];
        if (terminal.output == 0) {
            m->groups.push_back(Group{});
            m->groups.back().length = static_cast<uint32_t>(h.size());
            terminal.output = static_cast<uint32_t>(m->groups.size());
        }
        const uint32_t g = terminal.output - 1;
        Group& group = m->groups[g];
        if (pattern.head_only || pattern.text.size() > kLongValueHead) {
            group.longer = true;
            if (pattern.checked)
                checks.emplace_back(g, Check{pattern.hash, static_cast<uint32_t>(pattern.text.size()), index, 0});
        } else {
            group.complete = true;
            group.complete_anywhere = group.complete_anywhere || !pattern.whole_token;
        }
        m_longest = std::max(m_longest, pattern.text.size());
        m_shortest = m_shortest == 0 ? pattern.text.size() : std::min(m_shortest, pattern.text.size());
    }
    // By group, longest first, then by hash: a check hashes the text once
    // for each length and looks the hash up.
    std::sort(checks.begin(), checks.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.length != b.second.length ? a.second.length > b.second.length : a.second.hash < b.second.hash;
    });
    reserve_ahead(m->checks, checks.size());
    for (size_t i = 0; i < checks.size(); ++i) {
        Group& group = m->groups[checks[i].first];
        if (group.check_count == 0)
            group.first_check = static_cast<uint32_t>(i);
        ++group.check_count;
        m->checks.push_back(checks[i].second);
    }
    for (size_t i = m->checks.size(); i-- > 0;) {
        const bool same = i + 1 < m->checks.size() && checks[i + 1].first == checks[i].first &&
                          m->checks[i + 1].length == m->checks[i].length;
        m->checks[i].same_end = same ? m->checks[i + 1].same_end : static_cast<uint32_t>(i + 1);
    }

    // A node's edges lie together, in the order the children were made,
    // and the nodes' edges in the order of the nodes.
    uint32_t edges = 0;
    uint32_t tables = 0;
    for (uint32_t node = 0; node < count; ++node) {
        Node& n = nodes[node];
        n.edges = edges;
        edges += children[node];
        n.shape = children[node] <= kListedEdges ? children[node] : kListedEdges + 1 + tables++;
        // From here on, where the node's next edge goes.
        children[node] = n.edges;
    }
    reserve_ahead(m->edge_bytes, edges);
    reserve_ahead(m->edge_targets, edges);
    reserve_ahead(m->tables, size_t(tables) * 256);
    m->edge_bytes.resize(edges);
    m->edge_targets.resize(edges);
    m->tables.assign(size_t(tables) * 256, 0);
    {
        unsigned char* edge_bytes = m->edge_bytes.data();
        uint32_t* edge_targets = m->edge_targets.data();
        uint32_t* table = m->tables.data();
        for (uint32_t node = 1; node < count; ++node) {
            const Made& made_node = made[node];
            const uint32_t e = children[made_node.parent]++;
            edge_bytes[e] = made_node.byte;
            edge_targets[e] = node;
            const uint32_t shape = nodes[made_node.parent].shape;
            if (shape > kListedEdges)
                table[size_t(shape - kListedEdges - 1) * 256 + made_node.byte] = node;
        }
        for (uint32_t e = 0; e < children[0]; ++e)
            m_root[edge_bytes[e]] = edge_targets[e];
    }

    // The failure links, breadth first: a link needs every shallower
    // node's first.
    {
        const View v = view();
        Group* groups = m->groups.data();
        // Each node once: the cursors' array serves as the queue.
        uint32_t* queue = children;
        uint32_t tail = 0;
        queue[tail++] = 0;
        for (uint32_t q = 0; q < tail; ++q) {
            const uint32_t node = queue[q];
            const uint32_t parent_fail = nodes[node].fail;
            const uint32_t end = node + 1 < count ? nodes[node + 1].edges : edges;
            for (uint32_t e = nodes[node].edges; e < end; ++e) {
                const uint32_t child = v.edge_targets[e];
                queue[tail++] = child;
                Node& n = nodes[child];
                n.fail = node == 0 ? 0 : step(v, parent_fail, v.edge_bytes[e]);
                const uint32_t shorter = nodes[n.fail].output;
                if (n.output != 0)
                    groups[n.output - 1].next = shorter;
                else
                    n.output = shorter;
            }
        }
    }
}

size_t HeadAutomaton::extend(const Group& group, size_t start, Scan& scan, size_t& checked_until) const
{
    const std::string_view text = scan.text();
    size_t stop = std::max(start + group.length, scan.run_end(start));
    // Each check masks at least a head's length: checks are at most one
    // per that much text, whatever the text and the values.
    if (group.check_count == 0 || start < checked_until)
        return stop;
    const auto first = m->checks.begin() + group.first_check;
    const auto last = first + group.check_count;
    for (auto same = first; same != last && start + same->length > stop;) {
        const uint32_t length = same->length;
        const auto end = m->checks.begin() + same->same_end;
        if (start + length <= text.size()) {
            const uint64_t hash = scan.hash(start, length);
            auto found = std::lower_bound(same, end, hash, [](const Check& c, uint64_t h) { return c.hash < h; });
            for (; found != end && found->hash == hash; ++found) {
                if (text.compare(start, length, m->patterns[found->pattern]->text) == 0) {
                    stop = start + length;
                    break;
                }
            }
        }
        same = end;
    }
    checked_until = stop;
    return stop;
}

size_t HeadAutomaton::run(size_t start, Scan& scan, size_t& checked_until, Spans& spans) const
{
    const std::string_view text = scan.text();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const View v = view();
    const Group* groups = m->groups.data();
    uint32_t state = 0;
    size_t at = start;
    do {
        state = step(v, state, bytes[at++]);
        for (uint32_t g = v.nodes[state].output; g != 0; g = groups[g - 1].next) {
            const Group& group = groups[g - 1];
            const size_t begin = at - group.length;
            // Inside what is masked already, a head adds nothing unless its
            // value may reach further: a text that starts a value at every
            // byte costs a step a byte.
            if (spans.last_holds(begin, at) &&
                (!group.longer || ((group.check_count == 0 || begin < checked_until) &&
                                   spans.last_holds(begin, scan.run_end(begin)))))
                continue;
            size_t stop = 0;
            if (group.complete && (group.complete_anywhere || whole_token_at(text, begin, at)))
                stop = at;
            if (group.longer)
                stop = std::max(stop, extend(group, begin, scan, checked_until));
            if (stop != 0) {
                // Shorter heads that end here lie inside this one.
                spans.add(begin, stop);
                break;
            }
        }
    } while (state != 0 && at < text.size());
    return at;
}

size_t HeadAutomaton::leading_fragment(std::string_view text) const
{
    const std::string_view start = text.substr(0, std::min(text.size(), m_longest));
    if (start.size() < 4)
        return 0;
    const std::vector<uint32_t> fail = failures(start);
    size_t longest = 0;
    for (const Pattern* pattern : m->patterns) {
        // A fragment's first four characters stand in the value.
        if (memmem(pattern->text.data(), pattern->text.size(), start.data(), 4) == nullptr)
            continue;
        size_t k = 0;
        for (const char c : pattern->text)
            k = kmp_step(start, fail, k, c);
        // The fragment ends where the value does.
        const bool word_end = pattern->whole_token && is_ascii_alnum(pattern->text.back());
        while (k >= 4 && word_end && k < text.size() && is_ascii_alnum(text[k]))
            k = fail[k - 1];
        if (k >= 4)
            longest = std::max(longest, k);
    }
    return longest;
}

size_t HeadAutomaton::trailing_fragment(std::string_view text) const
{
    const std::string_view end = text.substr(text.size() - std::min(text.size(), m_longest));
    if (end.size() < 4)
        return 0;
    const std::string reversed(end.rbegin(), end.rend());
    const std::vector<uint32_t> fail = failures(reversed);
    size_t longest = 0;
    for (const Pattern* pattern : m->patterns) {
        if (memmem(pattern->text.data(), pattern->text.size(), end.data() + end.size() - 4, 4) == nullptr)
            continue;
        size_t k = 0;
        for (auto c = pattern->text.rbegin(); c != pattern->text.rend(); ++c)
            k = kmp_step(reversed, fail, k, *c);
        // The fragment starts where the value does.
        const bool word_start = pattern->whole_token && is_ascii_alnum(pattern->text.front());
        while (k >= 4 && word_start && touches_before(text, text.size() - k))
            k = fail[k - 1];
        if (k >= 4)
            longest = std::max(longest, k);
    }
    return longest;
}

bool HeadAutomaton::inside_a_value(std::string_view text) const
{
    return std::any_of(m->patterns.begin(), m->patterns.end(), [&](const Pattern* pattern) {
        return pattern->text.size() > text.size() &&
               memmem(pattern->text.data(), pattern->text.size(), text.data(), text.size()) != nullptr;
    });
}

// ---- The matcher over all automata -------------------------------------

void mark_starts(const HeadAutomaton& part, std::vector<uint64_t>& filter)
{
    filter.resize(kFilterWords);
    for (const Pattern* pattern : part.sorted()) {
        const size_t slot = filter_slot(key_at(reinterpret_cast<const unsigned char*>(pattern->text.data())));
        filter[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
}

ValueMatcher::ValueMatcher(std::vector<std::shared_ptr<const HeadAutomaton>> parts, std::vector<uint64_t> filter)
    : m_parts(std::move(parts)), m_filter(std::move(filter))
{
    m_parts.erase(std::remove_if(m_parts.begin(), m_parts.end(),
                                 [](const auto& part) { return part == nullptr || part->sorted().empty(); }),
                  m_parts.end());
    if (m_parts.size() > kMostParts || m_filter.size() != kFilterWords)
        throw std::length_error("a matcher of too many automata, or without its filter");
    for (const auto& part : m_parts)
        m_shortest = m_shortest == 0 ? part->shortest() : std::min(m_shortest, part->shortest());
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

void ValueMatcher::find(std::string_view text, Spans& spans) const
{
    if (m_parts.empty() || text.size() < kShortestCredential)
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    HeadAutomaton::Scan scan(text);
    // For each automaton, where it has read to, and up to where it has
    // checked values whole.
    size_t read[kMostParts] = {};
    size_t checked[kMostParts] = {};
    size_t at = 0;
    for (;;) {
        const size_t start = next_start(bytes, text.size(), at);
        if (start == std::string_view::npos)
            return;
        // From a possible start on, each automaton reads every byte until
        // no head of its own is under way; then the filter takes over again
        // where the first of them stopped.
        at = text.size();
        for (size_t p = 0; p < m_parts.size(); ++p) {
            if (read[p] <= start)
                read[p] = m_parts[p]->run(start, scan, checked[p], spans);
            at = std::min(at, read[p]);
        }
    }
}

size_t ValueMatcher::leading_fragment(std::string_view text) const
{
    size_t longest = 0;
    for (const auto& part : m_parts)
        longest = std::max(longest, part->leading_fragment(text));
    return longest;
}

size_t ValueMatcher::trailing_fragment(std::string_view text) const
{
    size_t longest = 0;
    for (const auto& part : m_parts)
        longest = std::max(longest, part->trailing_fragment(text));
    return longest;
}

bool ValueMatcher::inside_a_value(std::string_view text) const
{
    if (text.size() < 4)
        return false;
    return std::any_of(m_parts.begin(), m_parts.end(), [&](const auto& part) { return part->inside_a_value(text); });
}

} // namespace logmask::detail
