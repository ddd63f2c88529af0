// The memory of secrets: which values the masking looks for, for how long,
// and the automata that find them.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "LogMask.h"
#include "MaskParts.h"

namespace logmask {

using namespace detail;

namespace {

// The key of a value in the memory: its text, or for a value longer than
// kLongestValue its head, marked apart.
std::optional<std::string> key_of(std::string_view value, size_t shortest)
{
    if (value.size() < shortest)
        return std::nullopt;
    if (value.size() > kLongestValue)
        return "h" + std::string(value.substr(0, kLongValueHead));
    return "v" + std::string(value);
}

// The forms of a value the matcher looks for: as it stands, with "+" for
// its blanks (as a form writes it), and decoded when it came
// percent-encoded (as URLs carry it). Texts are decoded before they are
// searched, so these forms cover the others.
std::shared_ptr<const Forms> forms_of(const std::string& key)
{
    const std::string_view text = std::string_view(key).substr(1);
    const bool head_only = key[0] == 'h';
    const bool whole_token = !head_only && text.size() < kWholeTokenBelow;
    auto forms = std::make_shared<Forms>();
    forms->emplace_back(std::string(text), whole_token, head_only);
    if (head_only)
        return forms;
    if (text.find(' ') != std::string_view::npos) {
        std::string plus(text);
        std::replace(plus.begin(), plus.end(), ' ', '+');
        forms->emplace_back(std::move(plus), whole_token, false);
    }
    if (text.find('%') != std::string_view::npos) {
        std::string decoded = percent_decoded(text);
        // Decoded, a value may fall below the length found anywhere.
        const bool decoded_whole_token = decoded.size() < kWholeTokenBelow;
        if (decoded.size() >= kShortestCredential && decoded != text)
            forms->emplace_back(std::move(decoded), decoded_whole_token, false);
    }
    return forms;
}

// Whether a URL holds a URL percent-encoded once or more: an encoded ":"
// or "/" (its "%" encoded again as "%25" as often as it was) before a "/",
// encoded or not.
bool holds_encoded_url(std::string_view url)
{
    // Past a "%" and the "25" that encode it again, at `at`.
    const auto escape_of = [&](size_t at, std::string_view what) {
        while (url.size() - at >= 2 && url[at] == '2' && url[at + 1] == '5')
            at += 2;
        return url.size() - at >= 2 && url[at] == what[0] && lower(url[at + 1]) == what[1] ? at + 2
                                                                                             : std::string_view::npos;
    };
    for (size_t at = url.find('%'); at != std::string_view::npos; at = url.find('%', at + 1)) {
        size_t after = escape_of(at + 1, "3a");
        if (after == std::string_view::npos)
            after = escape_of(at + 1, "2f");
        if (after == std::string_view::npos || after >= url.size())
            continue;
        if (url[after] == '/' || (url[after] == '%' && escape_of(after + 1, "2f") != std::string_view::npos))
            return true;
    }
    return false;
}

// Whether a query key names a value that serves one request: a signed
// URL's signature, a ticket. Other credentials in a query (a key, a token,
// a password) open something for as long as they are valid; a signed URL
// repeats its key id and security token, so they count once.
bool serves_one_request(std::string_view name)
{
    std::string folded;
    for (const char c : name) {
        if (c != '_' && c != '-' && c != '.')
            folded.push_back(lower(c));
    }
    for (const std::string_view listed :
         {"sig", "sign", "signature", "xamzsignature", "ticket", "uploadticket", "bindticket"}) {
        if (folded == listed)
            return true;
    }
    return false;
}

// How long a value is kept: until as many newer values came (a value of
// one request), or for good, but for the bound (a credential).
enum Kind : uint8_t { kPassing = 0, kCredential = 1 };

struct Entry;
using Ages = std::list<Entry*>;

struct Entry {
    const std::string* key = nullptr;
    Kind kind = kPassing;
    // Forgotten values stay in their automaton, and masked, until it is
    // rebuilt; then they go.
    bool alive = true;
    uint32_t held = 0;
    std::shared_ptr<const Forms> forms;
    // Its place among the values of its kind, oldest first, while it is
    // alive and not held.
    Ages::iterator age;
};

// A form of a value in an automaton of the memory.
struct FormOf {
    const Pattern* form;
    Entry* entry;
};

// The values are found by four automata: one over the newest, rebuilt
// with each new value, one over those before, and over all the others one
// for the credentials and one for the values of one request. The newest
// move into the next level once their heads pass its bound, and those
// into the last two, by kind; a level is rebuilt when values move into
// it. A value thus takes part in three rebuilds of growing size, each
// rarer in turn: with the bounds below, a value of 64 head bytes takes
// about as much of each as of the others, at a cost that grows with the
// cube root of what is remembered, not with all of it. Values of one
// request that come and go never rebuild the credentials' automaton, nor
// a camera's new key and password the ring's. A search reads a text once
// with each.
constexpr size_t kNewest = 0;
constexpr size_t kNewer = 1;
constexpr size_t kOldest[2] = {3, 2}; // by Kind
constexpr size_t kLevels = 4;
static_assert(kLevels <= ValueMatcher::kMostParts, "one automaton a level");

// The bounds of the two newest levels, from the head bytes of the others.
std::array<size_t, 2> level_bounds(size_t oldest_head_bytes)
{
    const double root = std::cbrt(16.0 * static_cast<double>(oldest_head_bytes));
    const auto newer = std::max<size_t>(4096, static_cast<size_t>(root * root));
    const auto newest = std::max<size_t>(512, static_cast<size_t>(8 * std::sqrt(static_cast<double>(newer))));
    return {newest, newer};
}

struct Level {
    // Sorted by head, but for the first level's new forms.
    std::vector<FormOf> forms;
    bool sorted = true;
    size_t head_bytes = 0;
    bool dirty = false;
    std::shared_ptr<const HeadAutomaton> automaton;
    HeadAutomaton::Pool pool;
};

// Where a library that set no notice has its line.
void write_notice(const char* line)
{
    std::fprintf(stderr, "%s\n", line);
}

// Made on first use and never destroyed: threads may log while the
// process exits. A new matcher is built under `mutex` (one writer at a
// time); a logging thread takes only `matcher_mutex`, for the pointer, and
// never waits for a build.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> values;
    // The values of each kind that are alive and not held, oldest first.
    Ages ages[2];
    // The credentials alive, held or not.
    size_t credentials = 0;
    Level levels[kLevels];
    HeadAutomaton::Scratch scratch;
    // Where the forms of a level are merged or kept, swapped with them, and
    // those that move on.
    std::vector<FormOf> merged;
    std::vector<FormOf> moving;
    // Where the heads of all levels but the newest start.
    std::vector<uint64_t> older_filter;
    std::mutex matcher_mutex;
    std::shared_ptr<const ValueMatcher> matcher;
    std::atomic<Notice> notice{nullptr};
    std::atomic<size_t> forgotten{0};

    static Registry& instance()
    {
        static Registry* registry = new Registry;
        return *registry;
    }

    // Each with `mutex` held.

    Entry& add(std::string key, Kind kind)
    {
        auto found = values.find(key);
        if (found == values.end()) {
            // All that may fail to allocate comes first, so that an entry is
            // either added whole or not at all.
            std::shared_ptr<const Forms> forms = forms_of(key);
            Level& first = levels[kNewest];
            reserve_ahead(first.forms, first.forms.size() + forms->size());
            const Ages::iterator age = ages[kind].insert(ages[kind].end(), nullptr);
            try {
                found = values.try_emplace(std::move(key)).first;
            } catch (...) {
                ages[kind].erase(age);
                throw;
            }
            Entry& entry = found->second;
            entry.key = &found->first;
            entry.kind = kind;
            entry.forms = std::move(forms);
            entry.age = age;
            *age = &entry;
            for (const Pattern& form : *entry.forms) {
                first.forms.push_back({&form, &entry});
                first.head_bytes += head_of(form).size();
            }
            first.sorted = false;
            first.dirty = true;
            if (kind == kCredential)
                ++credentials;
            return entry;
        }
        Entry& entry = found->second;
        if (!entry.alive) {
            // Still in its automaton: alive again, as a new value.
            const Kind now = std::max(entry.kind, kind);
            entry.age = ages[now].insert(ages[now].end(), &entry);
            entry.kind = now;
            entry.alive = true;
            if (now == kCredential)
                ++credentials;
            return entry;
        }
        // Again, it counts as new; a credential stays one.
        const Kind was = entry.kind;
        entry.kind = std::max(entry.kind, kind);
        if (was != entry.kind)
            ++credentials;
        if (entry.held == 0)
            ages[entry.kind].splice(ages[entry.kind].end(), ages[was], entry.age);
        return entry;
    }

    void hold(Entry& entry)
    {
        if (entry.held++ == 0)
            ages[entry.kind].erase(entry.age);
    }

    // Never fails: out of memory, the value stays held, and masked.
    void release(Entry& entry) noexcept
    {
        if (entry.held == 1) {
            try {
                entry.age = ages[entry.kind].insert(ages[entry.kind].end(), &entry);
            } catch (...) {
                return;
            }
        }
        --entry.held;
    }

    void forget(Entry& entry)
    {
        entry.alive = false;
        ages[entry.kind].erase(entry.age);
        if (entry.kind == kCredential)
            --credentials;
    }

    // The oldest values of the ring go while it is over its size, and the
    // oldest credentials not held while they are over theirs; the count
    // of credentials forgotten.
    size_t trim()
    {
        while (ages[kPassing].size() > kKeptValues)
            forget(*ages[kPassing].front());
        size_t gone = 0;
        while (credentials > kKeptCredentials && !ages[kCredential].empty()) {
            forget(*ages[kCredential].front());
            ++gone;
        }
        return gone;
    }

    // Moves each of the newest levels over its bound on, then rebuilds the
    // levels that changed and the matcher over all. The forgotten values
    // of a rebuilt level go for good.
    void rebuild()
    {
        const std::array<size_t, 2> bounds =
            level_bounds(levels[kOldest[kPassing]].head_bytes + levels[kOldest[kCredential]].head_bytes);
        if (levels[kNewest].head_bytes > bounds[0])
            move(levels[kNewest], [&](const FormOf&) -> Level& { return levels[kNewer]; });
        if (levels[kNewer].head_bytes > bounds[1])
            move(levels[kNewer], [&](const FormOf& form) -> Level& { return levels[kOldest[form.entry->kind]]; });
        bool changed = false;
        bool older_changed = false;
        for (size_t i = 0; i < kLevels; ++i) {
            if (!levels[i].dirty)
                continue;
            build(levels[i]);
            changed = true;
            older_changed = older_changed || i != kNewest;
        }
        if (!changed && matcher != nullptr)
            return;
        // The filter of the older levels changes with them only; each new
        // matcher takes a copy and the newest level's starts.
        if (older_changed || older_filter.empty()) {
            std::vector<uint64_t> filter(kFilterWords, 0);
            for (size_t i = 0; i < kLevels; ++i) {
                if (i != kNewest && levels[i].automaton != nullptr)
                    mark_starts(*levels[i].automaton, filter);
            }
            older_filter.swap(filter);
        }
        std::vector<uint64_t> filter = older_filter;
        if (levels[kNewest].automaton != nullptr)
            mark_starts(*levels[kNewest].automaton, filter);
        std::vector<std::shared_ptr<const HeadAutomaton>> parts;
        for (const Level& level : levels)
            parts.push_back(level.automaton);
        auto built = std::make_shared<const ValueMatcher>(std::move(parts), std::move(filter));
        std::lock_guard<std::mutex> swap(matcher_mutex);
        matcher = std::move(built);
    }

    // Moves the forms of a level into the levels `to` gives for each,
    // keeping their order.
    template <typename To>
    void move(Level& level, To to)
    {
        sort(level);
        for (Level* next : {&levels[kNewer], &levels[kOldest[kCredential]], &levels[kOldest[kPassing]]}) {
            if (next == &level)
                continue;
            sort(*next);
            moving.clear();
            size_t head_bytes = 0;
            for (const FormOf& form : level.forms) {
                if (&to(form) == next) {
                    moving.push_back(form);
                    head_bytes += head_of(*form.form).size();
                }
            }
            if (moving.empty())
                continue;
            merged.clear();
            reserve_ahead(merged, next->forms.size() + moving.size());
            std::merge(next->forms.begin(), next->forms.end(), moving.begin(), moving.end(),
                       std::back_inserter(merged),
                       [](const FormOf& a, const FormOf& b) { return head_before(a.form, b.form); });
            next->forms.swap(merged);
            next->head_bytes += head_bytes;
            next->dirty = true;
        }
        level.forms.clear();
        level.head_bytes = 0;
        level.dirty = true;
    }

    static void sort(Level& level)
    {
        if (level.sorted)
            return;
        std::sort(level.forms.begin(), level.forms.end(),
                  [](const FormOf& a, const FormOf& b) { return head_before(a.form, b.form); });
        level.sorted = true;
    }

    void build(Level& level)
    {
        sort(level);
        std::vector<FormOf>& kept = merged;
        kept.clear();
        std::vector<Entry*> gone;
        std::unique_ptr<HeadAutomaton::Arrays> arrays = level.pool.take();
        reserve_ahead(kept, level.forms.size());
        reserve_ahead(arrays->patterns, level.forms.size());
        reserve_ahead(arrays->owners, level.forms.size());
        size_t head_bytes = 0;
        for (const FormOf& form : level.forms) {
            // Once for each value: its first form.
            const bool first = form.form == &form.entry->forms->front();
            if (!form.entry->alive) {
                if (first)
                    gone.push_back(form.entry);
                continue;
            }
            kept.push_back(form);
            arrays->patterns.push_back(form.form);
            head_bytes += head_of(*form.form).size();
            if (first)
                arrays->owners.push_back(form.entry->forms);
        }
        auto automaton =
            kept.empty() ? nullptr : std::make_shared<const HeadAutomaton>(std::move(arrays), scratch, level.pool);
        // Built: the forgotten values of the level go.
        for (Entry* entry : gone)
            values.erase(values.find(*entry->key));
        level.forms.swap(kept);
        level.head_bytes = head_bytes;
        level.automaton = std::move(automaton);
        level.dirty = false;
    }
};

// One line when credentials begin to be forgotten, and one each time as
// many again went: a session that churns through them does not flood the
// log.
void tell_forgotten(Registry& r, size_t forgotten)
{
    if (forgotten == 0)
        return;
    const size_t before = r.forgotten.fetch_add(forgotten);
    if (before != 0 && before / kKeptCredentials == (before + forgotten) / kKeptCredentials)
        return;
    char line[200];
    std::snprintf(line, sizeof(line),
                  "Log masking: more than %zu credentials remembered, %zu of the oldest not in use forgotten so "
                  "far; a log line may show those again",
                  kKeptCredentials, before + forgotten);
    const Notice notice = r.notice.load();
    try {
        (notice != nullptr ? notice : write_notice)(line);
    } catch (...) {
        // A batch may end while an exception unwinds: the line is lost.
    }
}

// Remembers the batch's values, then rebuilds once; the count of
// credentials forgotten.
size_t remember_keys(std::vector<std::string>& passing, std::vector<std::string>& credentials)
{
    if (passing.empty() && credentials.empty())
        return 0;
    Registry& r = Registry::instance();
    size_t forgotten = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (std::string& key : credentials)
            r.add(std::move(key), kCredential);
        // Once more values come than the ring keeps, the first of them go
        // at once.
        const size_t skipped = passing.size() > kKeptValues ? passing.size() - kKeptValues : 0;
        for (size_t i = skipped; i < passing.size(); ++i)
            r.add(std::move(passing[i]), kPassing);
        forgotten = r.trim();
        r.rebuild();
    }
    passing.clear();
    credentials.clear();
    return forgotten;
}

} // namespace

namespace detail {

std::shared_ptr<const ValueMatcher> current_matcher()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.matcher_mutex);
    return r.matcher;
}

} // namespace detail

Batch::~Batch()
{
    commit();
}

void Batch::remember(std::string_view value)
{
    try {
        if (std::optional<std::string> key = key_of(value, kShortestValue))
            m_passing.push_back(std::move(*key));
    } catch (...) {
        // Out of memory: the value goes unmasked rather than the caller down.
    }
}

void Batch::remember_credential(std::string_view value)
{
    try {
        if (std::optional<std::string> key = key_of(value, kShortestCredential))
            m_credentials.push_back(std::move(*key));
    } catch (...) {
        // As in remember.
    }
}

void Batch::remember_url(std::string_view url)
{
    // The password of every reading of every URL in it (those inside its
    // query or fragment, raw or percent-encoded, as well), as the masking
    // reads them: a later quote of any of them goes. Taken from the text
    // walked, decoded where it is, at the offsets of the readings.
    // URLs nested in one another may find the fallback reading of the one
    // around them again, a part of its password: it is remembered once.
    std::string_view walked;
    size_t fallback_end = UrlAuthority::npos;
    // The query's values by name are read past the login of the URL it
    // starts with, the first one found.
    size_t query_from = UrlAuthority::npos;
    const auto passwords = [&](std::string_view, size_t start, const UrlReadings& readings, bool) {
        if (query_from == UrlAuthority::npos) {
            const size_t at = readings.connection().login_end;
            query_from = at == UrlAuthority::npos ? 0 : start + at + 1;
        }
        for (const UrlAuthority* reading : {&readings.standard, &readings.fallback, &readings.libcurl}) {
            // libcurl's where it sends it: where it would refuse the URL,
            // its first "@" may cut a longer password short.
            if (reading->login_end == UrlAuthority::npos || reading->password_begin == UrlAuthority::npos ||
                (reading == &readings.libcurl && !reading->valid))
                continue;
            if (reading == &readings.fallback) {
                if (start + reading->login_end == fallback_end)
                    continue;
                fallback_end = start + reading->login_end;
            }
            const std::string_view password =
                walked.substr(start + reading->password_begin, reading->login_end - reading->password_begin);
            remember_credential(password);
            // Kept by its head, its encoded form finds no quote of it
            // decoded.
            if (password.size() > kLongestValue && password.find('%') != std::string_view::npos)
                remember_credential(percent_decoded(password));
        }
    };
    try {
        walked = url;
        each_url(url, nullptr, passwords);
        // A URL percent-encoded inside it, once or more, starts with an
        // encoded ":" or "/" before a "/", encoded or not: read in each
        // layer of the URL decoded, as the masking reads them.
        if (holds_encoded_url(url)) {
            std::array<Layer, 2> layers;
            each_decoded_layer(url, layers, [&](const Layer& layer, int) {
                const Received received{layer.from, layer.made};
                walked = layer.text;
                fallback_end = UrlAuthority::npos;
                each_url(walked, &received, passwords);
            });
        }
    } catch (...) {
        // Out of memory: the rest goes unmasked rather than the caller down.
    }
    const size_t question = url.find('?', query_from == UrlAuthority::npos ? 0 : query_from);
    if (question == std::string_view::npos)
        return;
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    try {
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const size_t equals = pair.find('=');
            const std::string name = equals == std::string_view::npos ? "" : percent_decoded(pair.substr(0, equals));
            const NameKind kind = name.empty() ? NameKind::None : name_kind(name);
            const std::string_view value = equals == std::string_view::npos ? "" : pair.substr(equals + 1);
            // "has_password=true" says something of a password, and is none.
            const bool literal = kind == NameKind::PasswordEnding && is_literal(value);
            if (kind != NameKind::None && !literal) {
                if (serves_one_request(name))
                    remember(value);
                else
                    remember_credential(value);
            }
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    } catch (...) {
        // Out of memory: the rest goes unmasked rather than the caller down.
    }
}

void Batch::commit()
{
    size_t forgotten = 0;
    try {
        forgotten = remember_keys(m_passing, m_credentials);
    } catch (...) {
        // Out of memory: the values go unmasked rather than the caller down.
        m_passing.clear();
        m_credentials.clear();
    }
    tell_forgotten(Registry::instance(), forgotten);
}

void remember(std::string_view value)
{
    Batch batch;
    batch.remember(value);
}

void remember_credential(std::string_view value)
{
    Batch batch;
    batch.remember_credential(value);
}

void remember_url(std::string_view url)
{
    Batch batch;
    batch.remember_url(url);
}

size_t remembered_count()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.ages[kPassing].size();
}

size_t remembered_credentials()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.credentials;
}

void forget_remembered()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Ages& ages : r.ages) {
        while (!ages.empty())
            r.forget(*ages.front());
    }
    try {
        for (Level& level : r.levels)
            level.dirty = true;
        r.rebuild();
    } catch (...) {
        // Out of memory: the previous matcher, which masks more, stays.
    }
}

Notice set_forgetting_notice(Notice notice)
{
    return Registry::instance().notice.exchange(notice);
}

Held::~Held()
{
    let_go();
}

void Held::hold(std::initializer_list<std::string_view> values)
{
    size_t forgotten = 0;
    Registry& r = Registry::instance();
    try {
        std::vector<std::string> keys;
        for (const std::string_view value : values) {
            if (std::optional<std::string> key = key_of(value, kShortestCredential))
                keys.push_back(std::move(*key));
        }
        std::lock_guard<std::mutex> lock(r.mutex);
        // The new ones first: a value held before and now stays held.
        for (const std::string& key : keys)
            r.hold(r.add(key, kCredential));
        for (const std::string& key : m_keys)
            r.release(r.values.find(key)->second);
        m_keys = std::move(keys);
        forgotten = r.trim();
        r.rebuild();
    } catch (...) {
        // Out of memory: what was held stays held.
    }
    tell_forgotten(r, forgotten);
}

void Held::hold_also(Batch& batch)
{
    std::vector<std::string> keys;
    try {
        keys = batch.m_credentials;
    } catch (...) {
        // Out of memory: they are remembered, not held.
    }
    batch.commit();
    if (keys.empty())
        return;
    size_t forgotten = 0;
    Registry& r = Registry::instance();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        try {
            m_keys.reserve(m_keys.size() + keys.size());
            // Remembered by the commit: found again, each changes no
            // automaton unless it was forgotten since.
            for (std::string& key : keys) {
                r.hold(r.add(key, kCredential));
                m_keys.push_back(std::move(key));
            }
            forgotten = r.trim();
            r.rebuild();
        } catch (...) {
            // Out of memory: what was held stays held, the rest remembered.
        }
    }
    tell_forgotten(r, forgotten);
}

void Held::let_go()
{
    // The keys are read and changed under the registry's lock only: a
    // holder may be let go by one thread while another holds anew.
    Registry& r = Registry::instance();
    size_t forgotten = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (m_keys.empty())
            return;
        for (const std::string& key : m_keys)
            r.release(r.values.find(key)->second);
        m_keys.clear();
        // Let go, they stay remembered as the newest credentials; held, the
        // credentials may have grown past their bound.
        forgotten = r.trim();
        try {
            r.rebuild();
        } catch (...) {
            // Out of memory: the previous matcher, which masks more, stays.
        }
    }
    tell_forgotten(r, forgotten);
}

} // namespace logmask
