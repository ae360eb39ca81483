// The tables of a memory store in a PostgreSQL schema: the file's tables and columns (JSON
// texts and timestamps as the same texts, so a store moves between a file and a server
// unchanged) plus what the server searches by (derived columns, a tsvector, a pgvector vector),
// a version row and the steps that bring an older schema up to date.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvex_core::pg {

class Connection;

// The layout version this build writes, kept in the one row of schema_version.
inline constexpr int64_t kSchemaVersion = 4;

// A memory whose effective score is below this is `faded` (a stored column the server keeps
// from the score, with a partial index): a listing of memories below a score at most this
// reads only those rows instead of the whole table. The column changes only when a score
// crosses this line, so rewriting scores (decay, rescoring) keeps its row versions on their
// page without touching any index.
inline constexpr double kFadedBelow = 0.2;

// Creates the vector extension (when the server has it and it is missing), the schema and its
// tables on first open, and brings an older layout up to date, one version at a time, each in
// one transaction under an advisory lock, so that processes opening a new store together
// create it once. Refuses a schema whose version is newer than this build knows, and a schema
// that holds tables but no version row (another program's). Throws NorvexError::Storage.
void open_schema(Connection& connection);

// For a read-only open, which creates and upgrades nothing: refuses a schema that holds no store
// ("schema S at HOST:PORT/DB holds no memory store"); a newer layout is read, with a warning,
// as a newer file is. Throws NorvexError::Storage.
void check_store(Connection& connection);

// The HNSW index (cosine) over the embeddings of one length `dimensions`: pgvector indexes a
// column of one length, and a store whose first embedding set its length searches those
// (vectors of other lengths are found by exact scan). Created once, under the same lock.
void ensure_vector_index(Connection& connection, int64_t dimensions);
// The name of that index for `dimensions`, and whether it exists.
bool has_vector_index(Connection& connection, int64_t dimensions);

}  // namespace norvex_core::pg
