/*
 * Applies the engine's fixed Draco settings to a caller's encoder: one speed for encoding and
 * decoding, and quantization bits for each attribute kind.
 */
#include "engine/model/draco_settings.h"

#include <draco/compression/encode.h>

namespace vaxo::engine {

void configure_draco_encoder(draco::Encoder &encoder) {
    // Speed 3 of 0 (smallest) to 10 (fastest) is compression level 7.
    encoder.SetSpeedOptions(3, 3);
    // 14 bits give 16384 steps across the positions' extent.
    encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, 14);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, 12);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, 10);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::COLOR, 8);
}

}  // namespace vaxo::engine
