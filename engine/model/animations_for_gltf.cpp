#include "engine/model/animations_for_gltf.h"

#include <algorithm>
#include <cmath>

#include <assimp/scene.h>

#include "engine/common/report.h"

namespace vaxo::engine {

namespace {

// What Assimp-based players take when a file gives no rate.
constexpr double kTicksPerSecondAssumed = 25;

bool moves_a_node(const aiScene &scene, const aiNodeAnim &channel) {
    const bool has_keys = channel.mNumPositionKeys + channel.mNumRotationKeys + channel.mNumScalingKeys > 0;
    return has_keys && scene.mRootNode && scene.mRootNode->FindNode(channel.mNodeName);
}

bool finite(const aiVector3D &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const aiQuaternion &q) { return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z); }

// Keeps, in place, the keys whose time is a number, not negative and later than the key kept
// before it, and whose value is a number. Times are judged as the writer stores them: divided by
// the rate and in single precision, where two close ticks may fall on one time. Answers how many
// went.
template <typename Key>
unsigned keep_valid_keys(Key *keys, unsigned &count, double ticks_per_second) {
    unsigned kept = 0;
    float last = 0;
    for (unsigned k = 0; k < count; ++k) {
        const float time = static_cast<float>(keys[k].mTime / ticks_per_second);
        if (!std::isfinite(time) || time < 0 || (kept > 0 && time <= last) || !finite(keys[k].mValue)) continue;
        last = time;
        keys[kept++] = keys[k];
    }
    const unsigned dropped = count - kept;
    count = kept;
    return dropped;
}

// One key holding the node's own value, where a kind of key lost all of its keys while the others
// kept some: the writer needs each kind it writes to have one.
template <typename Key, typename Value>
void rest_key(Key *&keys, unsigned &count, double time, const Value &value) {
    if (count > 0) return;
    delete[] keys;
    keys = new Key[1];
    keys[0].mTime = time;
    keys[0].mValue = value;
    count = 1;
}

unsigned keep_valid_keys(const aiScene &scene, aiNodeAnim &channel, double ticks_per_second) {
    unsigned dropped = keep_valid_keys(channel.mPositionKeys, channel.mNumPositionKeys, ticks_per_second);
    dropped += keep_valid_keys(channel.mRotationKeys, channel.mNumRotationKeys, ticks_per_second);
    dropped += keep_valid_keys(channel.mScalingKeys, channel.mNumScalingKeys, ticks_per_second);
    const unsigned left = channel.mNumPositionKeys + channel.mNumRotationKeys + channel.mNumScalingKeys;
    const aiNode *node = scene.mRootNode ? scene.mRootNode->FindNode(channel.mNodeName) : nullptr;
    if (dropped == 0 || left == 0 || !node) return dropped;
    double first = 1e300;
    if (channel.mNumPositionKeys) first = std::min(first, channel.mPositionKeys[0].mTime);
    if (channel.mNumRotationKeys) first = std::min(first, channel.mRotationKeys[0].mTime);
    if (channel.mNumScalingKeys) first = std::min(first, channel.mScalingKeys[0].mTime);
    aiVector3D scaling, position;
    aiQuaternion rotation;
    node->mTransformation.Decompose(scaling, rotation, position);
    rest_key(channel.mPositionKeys, channel.mNumPositionKeys, first, position);
    rest_key(channel.mRotationKeys, channel.mNumRotationKeys, first, rotation);
    rest_key(channel.mScalingKeys, channel.mNumScalingKeys, first, scaling);
    return dropped;
}

bool usable(double length2) { return std::isfinite(length2) && length2 > 1e-24; }

// glTF rotations are unit quaternions; a zero one turns nothing.
void unit_rotations(aiNodeAnim &channel) {
    for (unsigned k = 0; k < channel.mNumRotationKeys; ++k) {
        aiQuaternion &q = channel.mRotationKeys[k].mValue;
        const double length2 = double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z;
        if (!usable(length2)) q = aiQuaternion();
        else if (std::abs(length2 - 1) > 1e-7) q.Normalize();
    }
}

}  // namespace

void fit_animations_to_gltf(aiScene &scene, std::vector<std::string> &warnings) {
    unsigned kept_animations = 0;
    std::size_t dropped_keys = 0;
    for (unsigned a = 0; a < scene.mNumAnimations; ++a) {
        aiAnimation *animation = scene.mAnimations[a];
        const std::string name = animation->mName.length > 0 ? "\"" + std::string(animation->mName.C_Str()) + "\""
                                                              : std::to_string(a + 1);
        // The writer divides ticks by the rate: without one every time would be infinite.
        if (!std::isfinite(animation->mTicksPerSecond) || animation->mTicksPerSecond <= 0) {
            warnings.push_back("animation " + name + " gives no rate of ticks per second; " +
                               std::to_string(int(kTicksPerSecondAssumed)) + " assumed");
            animation->mTicksPerSecond = kTicksPerSecondAssumed;
        }
        unsigned kept = 0;
        for (unsigned c = 0; c < animation->mNumChannels; ++c) {
            aiNodeAnim *channel = animation->mChannels[c];
            dropped_keys += keep_valid_keys(scene, *channel, animation->mTicksPerSecond);
            if (moves_a_node(scene, *channel)) {
                unit_rotations(*channel);
                animation->mChannels[kept++] = channel;
            } else {
                delete channel;
            }
        }
        animation->mNumChannels = kept;
        const bool morphs = animation->mNumMorphMeshChannels + animation->mNumMeshChannels > 0;
        if (kept == 0) {
            warnings.push_back("animation " + name + " moves no node of the model" +
                               (morphs ? " (morph target and mesh animations are not written)" : "") + "; left out");
            delete animation;
            continue;
        }
        if (morphs) warnings.push_back("animation " + name + ": morph target and mesh animations are not written");
        scene.mAnimations[kept_animations++] = animation;
    }
    scene.mNumAnimations = kept_animations;
    if (dropped_keys > 0)
        warnings.push_back(counted(dropped_keys, "animation key", "animation keys") +
                           " at a time that is not a number, negative or not after the key before it, or with a value "
                           "that is not a number, left out");
}

}  // namespace vaxo::engine
