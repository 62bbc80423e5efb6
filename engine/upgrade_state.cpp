/*
 * Resets or discards parts of UpgradeState. resetUpgradeState zeroes the run's fields, clears the
 * reply log and keeps the file fields. dropImage empties the file fields. hasImage tests only
 * totalPackets, so it turns false after dropImage.
 */
#include "engine/upgrade_state.h"

#include "engine/status.h"

namespace vantrel {

void resetUpgradeState(UpgradeState& state, StatusSink& status) {
    state.normalInPort.store(0);
    state.updateOutPort = 0;
    state.updateInPort.store(0);
    storeSignal(state, DeviceSignal::None);
    storeWriteState(state, WriteState::Idle);
    state.discoveryFlags = 0;
    state.packetsSent = 0;
    state.probeWindow.store(0);
    state.normalReplyWindow.store(0);
    state.updateReplyWindow.store(0);
    state.lateReplies.store(0);
    state.answeredInputs.store(0);
    state.replies.clear();
    status.postProgressPos(0);
}

bool hasImage(const UpgradeState& state) {
    return state.totalPackets != 0;
}

void dropImage(UpgradeState& state) {
    state.image.clear();
    // clear keeps the buffer's capacity, and shrink_to_fit asks for that memory to be released as
    // well.
    state.image.shrink_to_fit();
    state.imageLength = 0;
    state.totalPackets = 0;
    state.packetsSent = 0;
    state.modelId = {};
    state.fileVersion = {};
}

}  // namespace vantrel
