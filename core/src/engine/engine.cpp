// The engine facade: opening a store (the storage, then the vector search the storage opens),
// and every public operation, each handing its checked arguments to its subsystem; vector
// searches catch up with other connections first and keep what they built afterwards.
#include "engine/engine.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "subsystems/consolidation.h"
#include "subsystems/context.h"
#include "subsystems/history.h"
#include "subsystems/ingest.h"
#include "subsystems/manage.h"
#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "subsystems/semantic.h"
#include "storage/file_import.h"
#include "storage/postgres.h"
#include "storage/postgres_connection.h"
#include "storage/sqlite.h"
#include "support/log.h"
#include "support/saturating.h"

namespace norvex_core {

namespace {
constexpr std::string_view kEmbeddingLengthKey = "embedding_length";

// The recorded length, or -1 for a value that does not read as one.
int64_t parse_length(std::string_view text) {
    int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
    return n;
}

// The storage a path names: a store on a PostgreSQL server for a "postgresql://" or
// "postgres://" URL, else a memory file.
std::unique_ptr<StorageBackend> open_storage(std::string_view db_path, OpenOptions options) {
    // SQLite reads an empty name as a private temporary database that is gone at close: a
    // host that passed "" by mistake would lose everything it stored.
    if (db_path.empty())
        throw NorvexError::invalid_input("db_path must not be empty (\":memory:\" names a "
                                         "database kept only while open)");
    if (pg::is_url(db_path))
        return std::make_unique<PostgresStorage>(
            db_path, options.schema.value_or(std::string(pg::kDefaultSchema)), options);
    if (options.schema)
        throw NorvexError::invalid_input("schema applies only to a PostgreSQL URL, not a file");
    if (options.durability)
        throw NorvexError::invalid_input(
            "durability applies only to a PostgreSQL URL, not a file");
    if (options.statement_timeout)
        throw NorvexError::invalid_input(
            "statement_timeout applies only to a PostgreSQL URL, not a file");
    return std::make_unique<SqliteStorage>(db_path, options);
}
}  // namespace

Norvex::Norvex(std::string_view db_path, OpenOptions options)
    : storage_(open_storage(db_path, options)), vectors_(storage_->open_vector_search()),
      extraction_(options.extraction) {
    if (std::optional<std::string> length = storage_->get_setting(kEmbeddingLengthKey))
        embedding_length_ = parse_length(*length);
}

void Norvex::note_stored_embedding(size_t length) {
    if (length == 0) return;
    if (embedding_length_.load(std::memory_order_relaxed) < 0) {
        try {
            const std::string recorded =
                storage_->keep_first_setting(kEmbeddingLengthKey, std::to_string(length));
            embedding_length_.store(parse_length(recorded), std::memory_order_relaxed);
        } catch (const NorvexError& e) {
            // The memory is stored: the record only serves the warning below, and the next
            // stored embedding tries again.
            log::warn("could not record the embedding length: " + e.display());
        }
    }
    compare_embedding_length(length);
}

void Norvex::compare_embedding_length(size_t length) const {
    const int64_t recorded = embedding_length_.load(std::memory_order_relaxed);
    if (length == 0 || recorded < 0 || static_cast<uint64_t>(recorded) == length) return;
    if (embedding_length_warned_.exchange(true)) return;
    const std::string given = std::to_string(length), file = std::to_string(recorded);
    log::warn("embedding length differs from the file's: vectors of different lengths are "
              "compared over their common prefix only (two embedding models in one file?)",
              {{"argument", "embedding"}, {"length", given}, {"file_length", file}});
}

// ---- Storing ----------------------------------------------------------------------------------

namespace {
void check_message(const IngestMessage& m) {
    require_utf8("text", m.text);
    require_utf8("channel", m.channel);
    if (m.user_id) require_utf8("user_id", *m.user_id);
    if (m.sender_name) require_utf8("name", *m.sender_name);
    if (m.salience) require_unit("salience", *m.salience);
    if (m.embedding) require_finite_values("embedding", *m.embedding);
    for (const InferredFact& f : m.host_facts) {
        for (const std::string* part : {&f.subject, &f.predicate, &f.object}) {
            require_utf8("facts", *part);
            if (part->empty()) throw NorvexError::invalid_input("facts: a fact's texts must not be empty");
        }
        require_unit("facts: confidence", f.confidence);
    }
    for (const InferredPreference& p : m.host_preferences) {
        for (const std::string* part : {&p.key, &p.value}) {
            require_utf8("facts", *part);
            if (part->empty())
                throw NorvexError::invalid_input("facts: a preference's texts must not be empty");
        }
        require_unit("facts: confidence", p.confidence);
    }
}
}  // namespace

MemObject Norvex::ingest(std::string_view text, std::string_view channel,
                         std::optional<std::string_view> user_id, std::optional<float> salience,
                         std::optional<std::vector<float>> embedding,
                         std::optional<Instant> timestamp, std::optional<Instant> expires_at) {
    return ingest(IngestMessage{text, channel, user_id, salience, std::move(embedding), timestamp,
                                expires_at});
}

MemObject Norvex::ingest(IngestMessage message) {
    storage_->require_writable("ingest");
    check_message(message);
    const std::optional<size_t> length =
        message.embedding ? std::optional<size_t>(message.embedding->size()) : std::nullopt;
    MemObject stored = IngestPipeline{*storage_, *vectors_, ingest_count_, extraction_}.ingest(std::move(message));
    if (length) note_stored_embedding(*length);
    return stored;
}

std::vector<Uuid> Norvex::ingest_many(std::vector<IngestMessage> messages,
                                      const IngestProgress& progress) {
    storage_->require_writable("ingest_many");
    std::vector<size_t> lengths;
    for (size_t i = 0; i < messages.size(); ++i) {
        try {
            check_message(messages[i]);
        } catch (const NorvexError& e) {
            throw NorvexError(e.kind(), "message " + std::to_string(i) + ": " + e.message());
        }
        if (messages[i].embedding) lengths.push_back(messages[i].embedding->size());
    }
    std::vector<Uuid> ids = IngestPipeline{*storage_, *vectors_, ingest_count_, extraction_}.ingest_many(
        std::move(messages), progress);
    for (size_t length : lengths) note_stored_embedding(length);
    return ids;
}

namespace {
// "Not found: Person {id}" as the storage says it, with the argument that named the person:
// "Not found: argument '{name}': Person {id}", as a refused identifier names its argument.
NorvexError person_not_found(std::string_view name, const Uuid& id) {
    return NorvexError::not_found("argument '" + std::string(name) + "': Person " + id.to_string());
}

// Knowledge the host files on a person's behalf, and a change to a person, name a person that
// exists. Checked before the storage operation so that the error names the argument (the
// storage itself still refuses a person deleted in between, as "Not found: Person {id}").
void require_person(const StorageBackend& storage, const std::optional<Uuid>& person_id,
                    std::string_view name = "person_id") {
    if (person_id && !storage.get_person(*person_id)) throw person_not_found(name, *person_id);
}

// Files knowledge on a person's behalf: with a person, `file` runs in a write transaction that
// holds the person first (StorageBackend::hold_person), as ingest holds a sender, so a forget
// racing the call either deletes what it filed or finds it never filed; a person forgotten
// before the hold is refused naming the argument.
MemObject filed_for(StorageBackend& storage, const std::optional<Uuid>& person_id,
                    const std::function<MemObject()>& file) {
    if (!person_id) return file();
    std::optional<MemObject> filed;
    storage.write_transaction([&] {
        if (!storage.hold_person(*person_id)) throw person_not_found("person_id", *person_id);
        filed = file();
    });
    return std::move(*filed);
}
}  // namespace

MemObject Norvex::add_fact(std::string_view subject, std::string_view predicate,
                           std::string_view object, float confidence, std::string_view channel,
                           std::optional<std::vector<float>> embedding,
                           std::optional<Uuid> person_id) {
    storage_->require_writable("add_fact");
    require_utf8("subject", subject);
    require_utf8("predicate", predicate);
    require_utf8("object", object);
    require_utf8("channel", channel);
    require_unit("confidence", confidence);
    if (embedding) require_finite_values("embedding", *embedding);
    require_person(*storage_, person_id);
    const std::optional<size_t> length =
        embedding ? std::optional<size_t>(embedding->size()) : std::nullopt;
    MemSource source;
    source.channel = std::string(channel);
    source.identity_id = person_id;
    MemObject fact = filed_for(*storage_, person_id, [&] {
        // Copies: a file's write transaction may run its work again after mending damage.
        return SemanticStore{*storage_, *vectors_}.add_fact(subject, predicate, object, source,
                                                            confidence, embedding);
    });
    if (length) note_stored_embedding(*length);
    return fact;
}

MemObject Norvex::add_preference(std::string_view key, std::string_view value, float confidence,
                                 std::optional<Uuid> person_id) {
    storage_->require_writable("add_preference");
    require_utf8("key", key);
    require_utf8("value", value);
    require_unit("confidence", confidence);
    require_person(*storage_, person_id);
    SemanticStore store{*storage_, *vectors_};
    if (!person_id) return store.add_preference(key, value, confidence);
    // The host's own preferences keep the channel "system", attributed or not.
    MemSource source;
    source.channel = "system";
    source.identity_id = person_id;
    return filed_for(*storage_, person_id, [&] {
        return store.add_preference(key, value, confidence, source);
    });
}

Person Norvex::add_person(std::string_view name, std::string_view channel,
                          std::string_view channel_user_id) {
    storage_->require_writable("add_person");
    require_utf8("name", name);
    require_utf8("channel", channel);
    require_utf8("channel_user_id", channel_user_id);
    return PeopleGraph{*storage_}.resolve_identity(channel, channel_user_id, name, std::nullopt);
}

std::optional<Person> Norvex::get_person(const Uuid& person_id) const {
    return storage_->get_person(person_id);
}

std::vector<Person> Norvex::list_people() const {
    return storage_->list_people();
}

std::optional<Person> Norvex::find_person(std::string_view channel,
                                          std::string_view channel_user_id) const {
    return storage_->find_person_by_channel_identity(channel, channel_user_id);
}

PeopleMerge Norvex::link_identity(const Uuid& person_id, std::string_view channel,
                                  std::string_view channel_user_id, bool merge) {
    storage_->require_writable("link_identity");
    require_utf8("channel", channel);
    require_utf8("channel_user_id", channel_user_id);
    require_person(*storage_, person_id);
    ChannelIdentity identity;
    identity.channel = std::string(channel);
    identity.channel_user_id = std::string(channel_user_id);
    if (!merge) return storage_->link_identity(person_id, identity, merge);
    PeopleMerge out;
    // A merge joins two people's facts: settled as merge_people settles them.
    storage_->write_transaction([&] {
        out = storage_->link_identity(person_id, identity, merge);
        SemanticStore{*storage_, *vectors_}.settle_facts_of(person_id);
    });
    return out;
}

PeopleMerge Norvex::merge_people(const Uuid& keep, const Uuid& other) {
    storage_->require_writable("merge_people");
    require_person(*storage_, keep, "keep");
    require_person(*storage_, other, "other");
    PeopleMerge out;
    // Each person brought their own current facts: one person has one current value of a
    // subject and predicate, so the newer supersedes the older, in the merge's transaction.
    storage_->write_transaction([&] {
        out = storage_->merge_people(keep, other);
        SemanticStore{*storage_, *vectors_}.settle_facts_of(keep);
    });
    return out;
}

Person Norvex::rename_person(const Uuid& person_id, std::string_view name) {
    storage_->require_writable("rename_person");
    require_utf8("name", name);
    require_person(*storage_, person_id);
    return storage_->rename_person(person_id, name);
}

ConsolidationReport Norvex::run_consolidation() {
    storage_->require_writable("run_consolidation");
    return ConsolidationEngine{*storage_, *vectors_}.run_consolidation_cycle();
}

// ---- Retrieval and search ------------------------------------------------------------------

std::vector<RetrievalResult> Norvex::retrieve(std::string_view query, uint64_t limit,
                                              std::optional<std::string_view> channel,
                                              std::optional<Uuid> person_id,
                                              std::optional<std::vector<float>> embedding) {
    require_utf8("query", query);
    if (channel) require_utf8("channel", *channel);
    if (embedding) {
        require_finite_values("embedding", *embedding);
        compare_embedding_length(embedding->size());
        vectors_->catch_up();
    }
    RetrievalQuery q;
    q.text = std::string(query);
    q.limit = limit;
    q.now = Instant::now();
    if (channel) q = std::move(q).with_channel(*channel);
    if (person_id) q.person_id = person_id;
    if (embedding) q.embedding = std::move(embedding);
    std::vector<RetrievalResult> results = RetrievalEngine{*storage_, *vectors_}.retrieve(q);
    if (q.embedding) vectors_->save_built();
    return results;
}

std::vector<SearchResult> Norvex::search(std::string_view query, uint64_t limit,
                                         std::optional<std::vector<float>> embedding,
                                         SearchFilters filters, bool include_superseded,
                                         std::optional<Instant> as_of) {
    require_utf8("query", query);
    if (filters.channel) require_utf8("channel", *filters.channel);
    for (const std::string& c : filters.channels) require_utf8("channels", c);
    if (embedding) {
        require_finite_values("embedding", *embedding);
        compare_embedding_length(embedding->size());
    }
    // Both indexes see what other connections committed: the vector index when it is
    // searched, the keyword index always (its first run also builds it for older files).
    if (embedding) vectors_->catch_up();
    storage_->sync_keyword_index();
    SearchQuery q;
    q.text = std::string(query);
    q.embedding = std::move(embedding);
    q.filters = std::move(filters);
    q.limit = limit;
    q.include_superseded = include_superseded;
    if (as_of) {
        // Nothing said after the instant existed then.
        q.as_of = as_of;
        if (!q.filters.until || *as_of < *q.filters.until) q.filters.until = as_of;
    }
    std::vector<SearchResult> results = SearchEngine{*storage_, *vectors_}.search(q);
    if (q.embedding) vectors_->save_built();
    PersonNames names(*storage_);
    for (SearchResult& r : results) {
        if (!r.memory.source.identity_id) continue;
        if (const std::string* name = names.find(*r.memory.source.identity_id)) r.owner_name = *name;
    }
    return results;
}

std::string Norvex::get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                                std::optional<Uuid> person_id) const {
    return get_context(max_tokens, channel, person_id, {});
}

std::string Norvex::get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                                std::optional<Uuid> person_id,
                                const std::vector<std::string>& channels,
                                std::optional<Instant> as_of) const {
    if (channel) require_utf8("channel", *channel);
    for (const std::string& c : channels) require_utf8("channels", c);
    ContextRequest request;
    if (channel) request.channel = std::string(*channel);
    request.channels = channels;
    request.max_tokens = max_tokens;
    request.person_id = person_id;
    request.as_of = as_of;
    return generate_context(request, *storage_);
}

std::string Norvex::get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                                std::optional<Uuid> person_id,
                                const std::vector<std::string>& channels, std::string_view query,
                                std::optional<std::vector<float>> embedding,
                                std::optional<Instant> as_of) {
    // As many memories as the budget holds lines of a typical length, within bounds; with the
    // turns around the best of them, 50 fill 2,000 tokens as well as 100 did on the dev set
    // (bench_context_eval.py), at half the search.
    constexpr uint64_t kTokensPerRelevantLine = 20;
    constexpr uint64_t kMinRelevant = 10;
    constexpr uint64_t kMaxRelevant = 50;
    for (const std::string& c : channels) require_utf8("channels", c);
    SearchFilters filters;
    if (channel) filters.channel = std::string(*channel);
    filters.channels = channels;
    const uint64_t limit =
        std::clamp(max_tokens / kTokensPerRelevantLine, kMinRelevant, kMaxRelevant);
    std::vector<SearchResult> found =
        search(query, limit, std::move(embedding), std::move(filters), false, as_of);
    std::vector<MemObject> relevant;
    relevant.reserve(found.size());
    for (SearchResult& r : found) relevant.push_back(std::move(r.memory));
    ContextRequest request;
    if (channel) request.channel = std::string(*channel);
    request.channels = channels;
    request.max_tokens = max_tokens;
    request.person_id = person_id;
    request.relevant = std::move(relevant);
    request.as_of = as_of;
    return generate_context(request, *storage_);
}

// ---- Beliefs -------------------------------------------------------------------------------

Belief Norvex::observe_belief(std::string_view key, bool supports, float strength) {
    storage_->require_writable("observe_belief");
    require_utf8("key", key);
    require_unit("strength", strength);
    Evidence e{supports ? Evidence::Kind::Supports : Evidence::Kind::Contradicts, strength};
    return BeliefEngine{*storage_}.observe(key, e);
}

std::vector<Belief> Norvex::get_beliefs(float threshold) const {
    // NaN would compare false everywhere and answer [] as if no belief were held.
    require_finite("threshold", threshold);
    return confident_beliefs(*storage_, threshold);
}

// ---- Retention ---------------------------------------------------------------------------

RetentionPolicy Norvex::get_retention() const {
    return read_retention(*storage_);
}

void Norvex::set_retention(const RetentionPolicy& policy) {
    storage_->require_writable("set_retention");
    write_retention(*storage_, policy);
}

bool Norvex::pin(const Uuid& id) {
    storage_->require_writable("pin");
    return storage_->set_pinned(id, true);
}

bool Norvex::unpin(const Uuid& id) {
    storage_->require_writable("unpin");
    return unpin_memory(*storage_, id);
}

bool Norvex::set_expiry(const Uuid& id, std::optional<Instant> when) {
    storage_->require_writable("set_expiry");
    return storage_->set_expiry(id, when);
}

// ---- Managing memories ---------------------------------------------------------------------

std::optional<StoredMemory> Norvex::get_memory(const Uuid& id) const {
    std::optional<StoredMemory> found = storage_->get_stored_memory(id);
    if (found && found->superseded_by) {
        std::vector<StoredMemory> one{std::move(*found)};
        fill_validity(*storage_, one);
        found = std::move(one.front());
    }
    return found;
}

std::vector<StoredMemory> Norvex::list_memories(std::optional<std::string_view> tier,
                                                std::optional<std::string_view> channel,
                                                std::optional<Uuid> person_id,
                                                uint64_t limit) const {
    return list_memories(tier, channel, person_id, limit, std::nullopt);
}

std::vector<StoredMemory> Norvex::list_memories(std::optional<std::string_view> tier,
                                                std::optional<std::string_view> channel,
                                                std::optional<Uuid> person_id, uint64_t limit,
                                                std::optional<Instant> as_of) const {
    if (!as_of) {
        std::vector<StoredMemory> out =
            norvex_core::list_memories(*storage_, tier, channel, person_id, limit, std::nullopt);
        fill_validity(*storage_, out);
        return out;
    }
    // Facts replaced by then are dropped after the listing: read more until `limit` remain or
    // nothing more is stored.
    for (uint64_t want = limit;; want = saturating_mul(want, 2)) {
        std::vector<StoredMemory> out =
            norvex_core::list_memories(*storage_, tier, channel, person_id, want, as_of);
        const bool exhausted = out.size() < want;
        fill_validity(*storage_, out);
        keep_as_of(out, *as_of);
        if (exhausted || out.size() >= limit || want == MemoryQuery::kAll) {
            if (out.size() > limit) out.resize(static_cast<size_t>(limit));
            return out;
        }
    }
}

std::vector<StoredMemory> Norvex::history(const HistoryQuery& q) const {
    if (q.person_id && !storage_->get_person(*q.person_id))
        throw NorvexError::not_found("Person " + q.person_id->to_string());
    return knowledge_history(*storage_, q);
}

bool Norvex::delete_memory(const Uuid& id) {
    storage_->require_writable("delete_memory");
    return MemoryManager{*storage_, *vectors_}.remove(id);
}

uint64_t Norvex::forget_person(const Uuid& person_id) {
    storage_->require_writable("forget_person");
    return MemoryManager{*storage_, *vectors_}.forget_person(person_id);
}

uint64_t Norvex::export_jsonl(std::string_view path, bool overwrite) const {
    return norvex_core::export_jsonl(*storage_, path, overwrite, storage_->file_names());
}

std::vector<std::string> Norvex::export_state() const {
    std::vector<std::string> lines;
    storage_->export_state([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

uint64_t Norvex::restore(const std::vector<std::string>& lines) {
    storage_->require_writable("restore records");
    // A server store writes the records itself; a file takes them through a connection of its
    // own, and this engine's searches take them in as any other writer's rows.
    if (auto* server = dynamic_cast<PostgresStorage*>(storage_.get())) {
        server->write_transaction([&] {
            for (size_t i = 0; i < lines.size(); ++i) {
                try {
                    server->import_record(lines[i]);
                } catch (const NorvexError& e) {
                    throw at_line(i, e);
                }
            }
        });
        server->after_bulk_load(lines.size());
        return lines.size();
    }
    const std::vector<std::string> files = storage_->file_names();
    if (files.empty()) throw NorvexError::storage("cannot restore records into an in-memory database");
    return import_into_file(files.front(), lines);
}

}  // namespace norvex_core

namespace norvex_core {

// ---- Settings the file records -------------------------------------------------------------

namespace {
constexpr std::string_view kEmbedderSetting = "embedder";
}  // namespace

std::optional<std::string> Norvex::adopt_embedder(std::string_view name) {
    require_utf8("name", name);
    if (name.empty()) throw NorvexError::invalid_input("embedder name must not be empty");
    std::optional<std::string> recorded = storage_->get_setting(kEmbedderSetting);
    if (!recorded) {
        if (!read_only_reason()) storage_->set_setting(kEmbedderSetting, name);
    } else if (*recorded != name) {
        log::warn("the file's vectors were computed by another embedder: vector search would "
                  "compare vectors from two embedders; keep one embedder per file",
                  {{"recorded", *recorded}, {"given", name}});
    }
    return recorded;
}

std::vector<RecoveredTable> recover_file(std::string_view source, std::string_view out_path,
                                         bool overwrite) {
    if (pg::is_url(source) || pg::is_url(out_path))
        throw NorvexError::invalid_input("recover copies a memory file into a new file, not a "
                                         "PostgreSQL store");
    return SqliteStorage::recover(source, out_path, overwrite);
}

}  // namespace norvex_core
