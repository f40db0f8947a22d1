-- The catalog schema, executed as one batch on every writable open. Every
-- statement is idempotent except the view, which is dropped and recreated, so
-- an existing catalog gains whatever it lacks and keeps everything it has.
-- No foreign keys and no triggers: association endpoints live in the
-- consumer's model, and arrays are shared by content hash.

-- One row per association of a time series with its owner.
CREATE TABLE IF NOT EXISTS time_series_associations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id INTEGER NOT NULL,
    owner_type TEXT NOT NULL,
    owner_category INTEGER NOT NULL CHECK(owner_category IN (0,1)),
    -- Only type and sign are guarded here; the set of valid codes is checked
    -- in code on every write and read, so a new kind needs no table rebuild.
    -- typeof() refuses text and blobs, which would otherwise sort above 0.
    time_series_type INTEGER NOT NULL CHECK(typeof(time_series_type) = 'integer' AND time_series_type >= 0),
    name TEXT NOT NULL,
    initial_timestamp TEXT,
    resolution TEXT,
    length INTEGER,
    horizon TEXT,
    interval TEXT,
    count INTEGER,
    timestamps_hash BLOB,
    units TEXT,
    quantity_kind TEXT,
    unit_system TEXT,
    time_reference TEXT,
    component_field TEXT,
    percentiles_json TEXT,
    element_type TEXT NOT NULL DEFAULT 'f64',
    element_shape TEXT,
    application_data TEXT,
    data_hash BLOB NOT NULL,
    features_hash BLOB NOT NULL
);

-- Content-addressed feature sets, one row per feature, shared by every
-- association whose features_hash names the set.
CREATE TABLE IF NOT EXISTS feature_sets (
    key TEXT NOT NULL,
    value_kind TEXT NOT NULL CHECK(value_kind IN ('int','float','bool','str')),
    value_int INTEGER,
    value_float REAL,
    value_bool INTEGER,
    value_str TEXT,
    features_hash BLOB NOT NULL,
    PRIMARY KEY (features_hash, key)
);

-- Index names of older catalogs, replaced by the two below.
DROP INDEX IF EXISTS uq_assoc;
DROP INDEX IF EXISTS uq_assoc_coalesced;

-- The identity of a row. The plain index serves equality and IS NULL lookups
-- but treats NULLs as distinct; the coalesced one enforces uniqueness where
-- resolution or interval is NULL ('' is never a valid period).
CREATE UNIQUE INDEX IF NOT EXISTS uq_ts_assoc ON time_series_associations
    (owner_id, owner_category, time_series_type, name, resolution, interval, features_hash);
CREATE UNIQUE INDEX IF NOT EXISTS uq_ts_assoc_coalesced ON time_series_associations
    (owner_id, owner_category, time_series_type, name,
     COALESCE(resolution, ''), COALESCE(interval, ''), features_hash);

CREATE INDEX IF NOT EXISTS idx_hash ON time_series_associations (data_hash);
CREATE INDEX IF NOT EXISTS idx_owner ON time_series_associations (owner_id, owner_category);
CREATE INDEX IF NOT EXISTS idx_resolution ON time_series_associations (resolution);

CREATE INDEX IF NOT EXISTS idx_ts_type ON time_series_associations (time_series_type);
CREATE INDEX IF NOT EXISTS idx_name ON time_series_associations (name);
CREATE INDEX IF NOT EXISTS idx_owner_type ON time_series_associations (owner_type);
CREATE INDEX IF NOT EXISTS idx_category_owner ON time_series_associations (owner_category, owner_id);
CREATE INDEX IF NOT EXISTS idx_interval ON time_series_associations (interval);

-- Partial, so stores that never set component_field pay nothing for it.
CREATE INDEX IF NOT EXISTS idx_component_field ON time_series_associations (component_field)
    WHERE component_field IS NOT NULL;

CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);

-- Zero or one row: the generation stamp shared with the array file.
CREATE TABLE IF NOT EXISTS catalog_identity (generation TEXT NOT NULL);

-- Free key/value text on the store as a whole; never interpreted.
CREATE TABLE IF NOT EXISTS store_attributes (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);

-- Which supplemental attributes are attached to which components.
CREATE TABLE IF NOT EXISTS supplemental_attribute_associations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    component_id INTEGER NOT NULL,
    component_type TEXT NOT NULL,
    attribute_id INTEGER NOT NULL,
    attribute_type TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_sa_assoc ON supplemental_attribute_associations
    (component_id, attribute_id);
CREATE INDEX IF NOT EXISTS idx_sa_assoc_attribute ON supplemental_attribute_associations
    (attribute_id, component_id, component_type);

-- Directed edges between two components.
CREATE TABLE IF NOT EXISTS parent_child_associations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent_id INTEGER NOT NULL,
    parent_type TEXT NOT NULL,
    child_id INTEGER NOT NULL,
    child_type TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_parent_child ON parent_child_associations
    (parent_id, child_id);
CREATE INDEX IF NOT EXISTS idx_parent_child_child ON parent_child_associations
    (child_id, parent_id, parent_type);

-- For people reading the catalog with an SQLite shell; the system never reads it.
DROP VIEW IF EXISTS time_series_readable;
CREATE VIEW time_series_readable AS
SELECT
    id,
    owner_id,
    owner_type,
    CASE owner_category
        WHEN 0 THEN 'Component'
        WHEN 1 THEN 'SupplementalAttribute'
        ELSE 'unknown(' || owner_category || ')'
    END AS owner_category,
    CASE time_series_type
        WHEN 0 THEN 'SingleTimeSeries'
        WHEN 1 THEN 'NonSequentialTimeSeries'
        WHEN 2 THEN 'Deterministic'
        WHEN 3 THEN 'DeterministicSingleTimeSeries'
        WHEN 4 THEN 'Probabilistic'
        WHEN 5 THEN 'Scenarios'
        WHEN 6 THEN 'PersistentTimeSeries'
        ELSE 'unknown(' || time_series_type || ')'
    END AS time_series_type,
    name,
    initial_timestamp,
    resolution,
    length,
    horizon,
    interval,
    count,
    units,
    quantity_kind,
    unit_system,
    time_reference,
    component_field,
    element_type,
    element_shape,
    application_data,
    lower(hex(data_hash)) AS data_hash,
    lower(hex(features_hash)) AS features_hash,
    -- hex(NULL) is '', so keep an absent hash NULL.
    CASE WHEN timestamps_hash IS NULL THEN NULL ELSE lower(hex(timestamps_hash)) END AS timestamps_hash
FROM time_series_associations;
