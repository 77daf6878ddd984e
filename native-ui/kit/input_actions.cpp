// The text field's actions: their names, as key bindings and the accessibility layer know them,
// and what each runs on the editing model.
#include "native-ui/kit/input.hpp"
#include "platform/common/enum_table.hpp"

namespace corvane::input {
namespace {

// One row ties an action to its public name and to the method behind it. The method pointer takes
// no arguments and returns nothing, so an action that needs a parameter can't go in this table.
struct ActionEntry {
  TextAction action;
  std::string_view name;
  void (TextField::*run)();
};

// One row per action, in enum order.
constexpr ActionEntry kActions[] = {
    {TextAction::Submit, kInputSubmit, &TextField::submit},
    {TextAction::Backspace, kInputBackspace, &TextField::backspace},
    {TextAction::Delete, kInputDelete, &TextField::delete_forward},
    {TextAction::Left, kInputLeft, &TextField::left},
    {TextAction::Right, kInputRight, &TextField::right},
    {TextAction::SelectLeft, kInputSelectLeft, &TextField::select_left},
    {TextAction::SelectRight, kInputSelectRight, &TextField::select_right},
    {TextAction::Home, kInputHome, &TextField::home},
    {TextAction::End, kInputEnd, &TextField::end},
    {TextAction::SelectHome, kInputSelectHome, &TextField::select_home},
    {TextAction::SelectEnd, kInputSelectEnd, &TextField::select_end},
    {TextAction::SelectAll, kInputSelectAll, &TextField::select_all},
    {TextAction::Copy, kInputCopy, &TextField::copy},
    {TextAction::Cut, kInputCut, &TextField::cut},
    {TextAction::Paste, kInputPaste, &TextField::paste},
    {TextAction::Undo, kInputUndo, &TextField::undo},
    {TextAction::Redo, kInputRedo, &TextField::redo},
    {TextAction::WordLeft, kInputWordLeft, &TextField::word_left},
    {TextAction::WordRight, kInputWordRight, &TextField::word_right},
    {TextAction::SelectWordLeft, kInputSelectWordLeft, &TextField::select_word_left},
    {TextAction::SelectWordRight, kInputSelectWordRight, &TextField::select_word_right},
    {TextAction::DeleteWordBackward, kInputDeleteWordBackward, &TextField::delete_word_backward},
    {TextAction::DeleteWordForward, kInputDeleteWordForward, &TextField::delete_word_forward},
};
// Lookups go by position: action_names() copies row i as the name of enum value i. A new action
// must get its row at the same place as its enumerator, and kTextActionCount must grow with it.
static_assert(common::in_enum_order(kActions, &ActionEntry::action, kTextActionCount));

const ActionEntry& entry(TextAction action) {
  return common::entry(kActions, action);
}

}  // namespace

std::string_view action_name(TextAction action) {
  return entry(action).name;
}

std::optional<TextAction> text_action_named(std::string_view name) {
  // Compares the whole name, case included, so "InputUndo" without its "corvane_text_input::"
  // prefix finds nothing.
  for (const ActionEntry& e : kActions)
    if (e.name == name) return e.action;
  return std::nullopt;
}

const std::array<std::string_view, kTextActionCount>& action_names() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // returned reference.
  static const auto names = [] {
    std::array<std::string_view, kTextActionCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kActions[i].name;
    return out;
  }();
  return names;
}

// Adds no check of its own for a disabled or read-only field; refusing an edit is left to the
// method that the row names.
void TextField::run(TextAction action) {
  (this->*entry(action).run)();
}

}  // namespace corvane::input
