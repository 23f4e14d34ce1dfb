// The schema conversions (`FieldFromProtobuf`, `FieldToProtobuf`,
// `SchemaFromProtobufFields`, `FieldsToProtobuf`) live with the stored field
// records in engine/file, which the data file shares with the manifest.
#pragma once

#include "engine/file/schema_fields.h"
