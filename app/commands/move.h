// Finishing or undoing a move that a killed process left half done, from its journal in the data folder.
#pragma once

namespace kv::app {

// Ends the journal's move as its last step allows and logs "[move] recovered {} ({})"; nothing
// without a journal, or while another running copy holds it. The move commands call it once first.
void move_recover();

}  // namespace kv::app
