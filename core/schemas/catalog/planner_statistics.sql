-- Fixed statistics for SQLite's query planner, written after the schema on
-- every writable open, in the same transaction. Without statistics the
-- planner guesses ten rows a key for every index, and on a tie it may walk
-- idx_name, idx_owner_type or idx_ts_type (a handful of distinct values, so
-- a large share of the table each) for a lookup that also names one owner.
-- These rows say instead that one owner holds a few rows, whatever the
-- catalog's size, so such a lookup searches the owner's rows alone. They are
-- fixed rather than measured: the same plan for every catalog at every fill,
-- and no ANALYZE to pay on any write or close.
--
-- Only the owner-led indexes are described; every other index keeps the
-- planner's default (ten rows a key), so every plan that names no owner is
-- the one it was without statistics. The table's size is the planner's own
-- default too (2^20 rows). The figures keep the defaults' order among the
-- owner-led indexes: the identity index narrows below idx_owner once the
-- kind is given, and ties at the owner's prefix go to the narrower index as
-- before, so the row order of those lookups does not change.
--
-- The rows below are all the statistics a catalog keeps: the next writable
-- open puts them back in place of whatever an ANALYZE run by hand measured
-- (sqlite_stat4's samples, from an SQLite built with them, included). A row
-- of sqlite_stat1 is data, not schema: a build that does not write them
-- opens such a catalog as before, and VACUUM INTO and a backup copy them.

-- Makes sqlite_stat1 when absent (it cannot be created by name) and
-- measures nothing.
ANALYZE sqlite_schema;
DELETE FROM sqlite_stat1;
DROP TABLE IF EXISTS sqlite_stat4;
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
    ('time_series_associations', 'idx_owner', '1048576 4 4'),
    ('time_series_associations', 'idx_category_owner', '1048576 10 4'),
    ('time_series_associations', 'uq_ts_assoc', '1048576 4 4 2 1 1 1 1'),
    ('time_series_associations', 'uq_ts_assoc_coalesced', '1048576 4 4 2 1 1 1 1');
-- Loads the rows into this connection's planner (others load them when they
-- next read the schema).
ANALYZE sqlite_schema;
