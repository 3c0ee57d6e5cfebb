// The database file's format: 41 tables and 3 indexes (kSchema), then 6
// indexes over columns that older files gain on upgrade (kIndexes); every
// statement "IF NOT EXISTS" (or "DROP INDEX IF EXISTS" for an index of
// earlier files), applied whole at every open. The tables carry every
// column of the current version, so a fresh file needs no upgrade; a file
// of an older version keeps its tables and gains the newer columns through
// the upgrade steps (migrate.cpp), each at the end of its table.
#ifndef KELVO_STORE_SCHEMA_H_
#define KELVO_STORE_SCHEMA_H_

namespace kelvo::store {

extern const char kSchema[];
// The indexes applied after the upgrade steps.
extern const char kIndexes[];

}  // namespace kelvo::store

#endif  // KELVO_STORE_SCHEMA_H_
