// Placeholder until the storage operations land: every operation fails.
#include "storage/sqlite.h"

#include "error.h"

namespace norvex_core {

struct SqliteStorage::Connection {};

SqliteStorage::SqliteStorage(std::string_view) {}
SqliteStorage::~SqliteStorage() = default;

void SqliteStorage::init() const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::store_memory(const MemObject& /*memory*/) const { throw NorvexError::storage("not implemented"); }
std::optional<MemObject> SqliteStorage::get_memory(const Uuid& /*id*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::update_memory(const MemObject& /*memory*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::delete_memory(const Uuid& /*id*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::list_by_tier(MemoryTier /*tier*/, uint64_t /*limit*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::list_by_tier_ordered_by_ingestion(MemoryTier /*tier*/, uint64_t /*limit*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::list_by_channel(std::string_view /*channel*/, uint64_t /*limit*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::list_by_salience_below(MemoryTier /*tier*/, float /*threshold*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::list_in_time_range(MemoryTier /*tier*/, Instant /*start*/, Instant /*end*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::store_link(const Uuid& /*source*/, const Uuid& /*target*/, LinkRelation /*relation*/, float /*strength*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemLink> SqliteStorage::get_links(const Uuid& /*source*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::store_person(const Person& /*person*/) const { throw NorvexError::storage("not implemented"); }
std::optional<Person> SqliteStorage::get_person(const Uuid& /*id*/) const { throw NorvexError::storage("not implemented"); }
std::optional<Person> SqliteStorage::find_person_by_channel_identity( std::string_view /*channel*/, std::string_view /*channel_user_id*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::update_person(const Person& /*person*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::delete_person(const Uuid& /*id*/) const { throw NorvexError::storage("not implemented"); }
std::vector<Person> SqliteStorage::list_people() const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::store_belief(const Belief& /*belief*/) const { throw NorvexError::storage("not implemented"); }
std::optional<Belief> SqliteStorage::get_belief(std::string_view /*key*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::update_belief(const Belief& /*belief*/) const { throw NorvexError::storage("not implemented"); }
std::vector<Belief> SqliteStorage::list_beliefs_above(float /*threshold*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::store_pattern(const Pattern& /*pattern*/) const { throw NorvexError::storage("not implemented"); }
std::optional<Pattern> SqliteStorage::get_pattern(std::string_view /*trigger*/) const { throw NorvexError::storage("not implemented"); }
void SqliteStorage::update_pattern(const Pattern& /*pattern*/) const { throw NorvexError::storage("not implemented"); }
std::vector<Pattern> SqliteStorage::list_patterns(uint32_t /*min_frequency*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::get_memories_batch(const std::vector<Uuid>& /*ids*/) const { throw NorvexError::storage("not implemented"); }
uint64_t SqliteStorage::count_by_tier(MemoryTier /*tier*/) const { throw NorvexError::storage("not implemented"); }
std::vector<MemObject> SqliteStorage::list_memories_by_source_identity(const Uuid& /*identity_id*/) const { throw NorvexError::storage("not implemented"); }

}  // namespace norvex_core
