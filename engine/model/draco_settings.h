#pragma once
// The one Draco setting of every stream the engine writes, so model and point contents keep the
// same precision: positions to 1/16384 of their extent, texture coordinates to 1/4096, normals to
// 10 bits, colours to 8, anything else exactly; encoded at Draco's level 7 of 10, its tools'
// default balance of size and time.

namespace draco {
class Encoder;
}

namespace vaxo::engine {

void configure_draco_encoder(draco::Encoder &encoder);

}  // namespace vaxo::engine
