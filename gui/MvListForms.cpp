/*
 * Runs the list editors and the single set of list forms shared by the whole interface. Every
 * command goes through RunCommand, which calls AddItem, EditItem, DeleteItem or MoveItem, then
 * refreshes the buttons and can restore focus. Each row stores a raw pointer to the collection
 * item it shows, so AddItem appends a copy and renders the collection's own item, and MoveItem
 * swaps item contents rather than rows. CreateListForms makes the ten forms, links each list form
 * to its item form and attaches them to the existing wrappers. DestroyListForms undoes this and
 * can run more than once.
 */
#include "gui/MvListForms.h"

#include "gui/MvVComponents.h"
#include "gui/fAccount.h"
#include "gui/fAccounts.h"
#include "gui/fDialUp.h"
#include "gui/fDialUpEntry.h"
#include "gui/fIPFilter.h"
#include "gui/fIPFilterItem.h"
#include "gui/fPOP3Client.h"
#include "gui/fPOP3ClientItem.h"
#include "gui/fRouter.h"
#include "gui/fRouterItem.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

namespace mv {

namespace {

// Function-local statics are built on first use, so the hook, the forms and the owned list need no
// set-up call.
TMvInputHook& InputHook() {
    static TMvInputHook hook;
    return hook;
}

TMvListForms& Forms() {
    static TMvListForms forms;
    return forms;
}

// The forms made by CreateListForms; a form its parent already deleted reads null.
std::vector<QPointer<QWidget>>& OwnedForms() {
    // QPointer lets a form deleted by its Qt parent read null, so deleting it again here is a
    // no-op.
    static std::vector<QPointer<QWidget>> owned;
    return owned;
}

// A blank, a comma or a double quote forces quoting; an empty entry is written bare, so it adds
// nothing between its commas.
bool NeedsQuotes(const std::string& entry) {
    return entry.find_first_of(" ,\"") != std::string::npos;
}

// Follows RowItemRole and RowImageRole so the three kinds of row data never share a role.
constexpr int RowGreyedRole = Qt::UserRole + 2;

} // namespace

// For example, {"a", "b c", "x\"y"} gives a,"b c","x""y": the second is quoted for its blank, and
// the third has its quote doubled inside quotes.
std::string CommaText(const std::vector<std::string>& entries) {
    std::string text;
    for (size_t index = 0; index < entries.size(); ++index) {
        const std::string& entry = entries[index];
        if (index > 0)
            text += ',';
        if (!NeedsQuotes(entry)) {
            text += entry;
            continue;
        }
        text += '"';
        for (const char ch : entry) {
            if (ch == '"')
                text += '"';
            text += ch;
        }
        text += '"';
    }
    return text;
}

// Resets the greyed flag and sets the image index to -1 as well, so a renderer refilling a reused
// row inherits nothing from the item it showed before.
void ClearRow(QTreeWidgetItem& row) {
    for (int column = 0; column < row.columnCount(); ++column) {
        row.setText(column, {});
        row.setIcon(column, {});
    }
    SetRowGreyed(row, false);
    row.setData(0, RowImageRole, -1);
}

void SetRowGreyed(QTreeWidgetItem& row, bool greyed) {
    const QPalette palette = QApplication::palette();
    // An empty brush puts back the view's normal text colour; greyed rows take the application
    // palette's disabled text colour.
    const QBrush brush = greyed ? palette.brush(QPalette::Disabled, QPalette::Text) : QBrush();
    for (int column = 0; column < row.columnCount(); ++column)
        row.setForeground(column, brush);
    // The flag is stored alongside the brush so IsRowGreyed reads a plain boolean instead of
    // comparing colours.
    row.setData(0, RowGreyedRole, greyed);
}

bool IsRowGreyed(const QTreeWidgetItem& row) {
    return row.data(0, RowGreyedRole).toBool();
}

QIcon ListImage(int index) {
    return ConfigImage(index);
}

void SetInputHook(TMvInputHook hook) {
    InputHook() = std::move(hook);
}

bool InputQuery(QWidget* parent, const std::string& caption, const std::string& prompt, std::string& value) {
    // While a hook is set, no dialog is shown and the hook alone decides the answer and the value.
    if (InputHook())
        return InputHook()(caption, prompt, value);
    bool ok = false;
    // The current value is offered as the default text; on cancel value stays as it came in.
    const QString answer =
        QInputDialog::getText(parent, ToQ(caption), ToQ(prompt), QLineEdit::Normal, ToQ(value), &ok);
    if (ok)
        value = FromQ(answer);
    return ok;
}

// ---- items

void CopyItem(TMvVCollectionItem& from, TMvVCollectionItem& to) {
    // Copies through a stream: everything the item saves is reloaded into the target, read from
    // the start.
    TMvStream stream;
    from.SaveToStream(stream);
    stream.Seek(0);
    to.LoadFromStream(stream);
}

void TMvItemList::Exchange(size_t first, size_t second) {
    // Both items are saved before either is loaded, because loading the first place would
    // otherwise overwrite the contents the second place still needs.
    TMvStream firstRecords;
    TMvStream secondRecords;
    At(first).SaveToStream(firstRecords);
    At(second).SaveToStream(secondRecords);
    firstRecords.Seek(0);
    secondRecords.Seek(0);
    At(first).LoadFromStream(secondRecords);
    At(second).LoadFromStream(firstRecords);
}

// Matches by address, not by contents, so two equal items are still told apart; Count() means the
// item is not in this collection.
size_t TMvItemList::IndexOf(const TMvVCollectionItem* item) {
    for (size_t index = 0; index < Count(); ++index)
        if (&At(index) == item)
            return index;
    return Count();
}

// ---- the list editor

TMvListEditor::~TMvListEditor() = default;

void TMvListEditor::InitListEditor(QTreeWidget* view, QPushButton* add, QPushButton* edit,
                                   QPushButton* remove, QPushButton* up, QPushButton* down) {
    FView = view;
    FAdd = add;
    FEdit = edit;
    FDelete = remove;
    FUp = up;
    FDown = down;
    // Header clicks and built-in sorting are turned off, so the view's order only changes through
    // FillList, AddItem and EditItem, which sort by the first column when SortedByCaption is set.
    FView->header()->setSectionsClickable(false);
    FView->header()->setStretchLastSection(true);
    FView->setSortingEnabled(false);
    connect(FView, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateControls(); });
    connect(FView, &QTreeWidget::itemDoubleClicked, this, [this] { RunCommand(&TMvListEditor::EditItem); });
    // Absent buttons are null and are skipped. Each button, like a double-click, goes through
    // RunCommand so the controls are refreshed after every command.
    const std::pair<QPushButton*, void (TMvListEditor::*)()> commands[] = {
        {FAdd, &TMvListEditor::AddItem},       {FEdit, &TMvListEditor::EditItem},
        {FDelete, &TMvListEditor::DeleteItem}, {FUp, &TMvListEditor::MoveUp},
        {FDown, &TMvListEditor::MoveDown},
    };
    for (const auto& [button, command] : commands)
        if (button != nullptr)
            connect(button, &QPushButton::clicked, this, [this, command] { RunCommand(command); });
}

// Takes ownership of the item list and rebuilds every row; the last column is left to stretch, so
// only the others fit their contents.
void TMvListEditor::FillList(std::unique_ptr<TMvItemList> items) {
    FItems = std::move(items);
    FView->clear();
    for (size_t index = 0; index < FItems->Count(); ++index)
        NewRow(FItems->At(index));
    if (SortedByCaption)
        FView->sortItems(0, Qt::AscendingOrder);
    for (int column = 0; column + 1 < FView->columnCount(); ++column)
        FView->resizeColumnToContents(column);
}

QTreeWidgetItem* TMvListEditor::NewRow(TMvVCollectionItem& item) {
    auto* row = new QTreeWidgetItem(FView);
    // The row keeps a raw pointer to the collection's item; it stays valid only while that item
    // stays in the collection.
    row->setData(0, RowItemRole, QVariant::fromValue(static_cast<void*>(&item)));
    ItemToListItem(item, *row);
    return row;
}

TMvVCollectionItem* TMvListEditor::ItemOf(const QTreeWidgetItem* row) const {
    return row == nullptr ? nullptr
                          : static_cast<TMvVCollectionItem*>(row->data(0, RowItemRole).value<void*>());
}

QTreeWidgetItem* TMvListEditor::SelectedRow() const {
    const QList<QTreeWidgetItem*> rows = FView->selectedItems();
    // Only the first selected row counts; null when nothing is selected.
    return rows.isEmpty() ? nullptr : rows.front();
}

void TMvListEditor::SelectRow(QTreeWidgetItem* row) {
    if (row == nullptr)
        return;
    FView->setCurrentItem(row);
    row->setSelected(true);
    FView->scrollToItem(row);
}

void TMvListEditor::UpdateControls() {
    const bool on = ListEnabled();
    QTreeWidgetItem* row = SelectedRow();
    const int count = FView->topLevelItemCount();
    // Up needs a row above the selection and Down a row below it. For example, with 3 rows and
    // index 2, Up is enabled and Down is not.
    const int index = row != nullptr ? FView->indexOfTopLevelItem(row) : -1;
    EnableControl(FView, on);
    if (FAdd != nullptr)
        EnableControl(FAdd, on);
    for (QPushButton* button : {FEdit, FDelete})
        if (button != nullptr)
            EnableControl(button, on && row != nullptr);
    if (FUp != nullptr)
        EnableControl(FUp, on && row != nullptr && index > 0 && count > 1);
    if (FDown != nullptr)
        EnableControl(FDown, on && row != nullptr && count >= 2 && index < count - 1);
}

void TMvListEditor::RunCommand(void (TMvListEditor::*command)()) {
    // The focused control is taken before the command, since the command may open a modal item
    // form that moves the focus.
    QWidget* active = focusWidget();
    (this->*command)();
    UpdateControls();
    if (RestoreFocus && active != nullptr && active->isEnabled())
        active->setFocus(Qt::OtherFocusReason);
}

void TMvListEditor::AddItem() {
    if (FItems == nullptr || !ListEnabled())
        return;
    // A new item that is cancelled is never appended and goes away with its shared pointer. Append
    // copies a confirmed one, and the row is built on the collection's own copy, not on this
    // temporary.
    std::shared_ptr<TMvVCollectionItem> item = FItems->Create();
    // Edit is given the item form to show.
    item->Form = ItemForm;
    if (!item->Edit(false))
        return;
    ItemConfirmed(*item, true);
    QTreeWidgetItem* row = NewRow(FItems->Append(*item));
    if (SortedByCaption)
        FView->sortItems(0, Qt::AscendingOrder);
    // The selection is cleared first so that only the new row ends up selected, wherever sorting
    // put it.
    FView->clearSelection();
    SelectRow(row);
    FView->setFocus(Qt::OtherFocusReason);
    ListChanged();
}

void TMvListEditor::EditItem() {
    QTreeWidgetItem* row = SelectedRow();
    TMvVCollectionItem* item = ItemOf(row);
    if (item == nullptr || !ListEnabled())
        return;
    item->Form = ItemForm;
    if (!item->Edit(true))
        return;
    ItemConfirmed(*item, false);
    // The row is rendered again and, if needed, sorted again, because an edit can change the
    // caption used for sorting.
    ItemToListItem(*item, *row);
    if (SortedByCaption)
        FView->sortItems(0, Qt::AscendingOrder);
    FView->setFocus(Qt::OtherFocusReason);
    ListChanged();
}

void TMvListEditor::DeleteItem() {
    QTreeWidgetItem* row = SelectedRow();
    TMvVCollectionItem* item = ItemOf(row);
    if (item == nullptr || !ListEnabled())
        return;
    if (!AskYesNo("Подтверждение", DeleteQuestion(*item), TMvBoxIcon::Question))
        return;
    // ItemDeleting runs while the item still exists; after Delete the item pointer must not be
    // used.
    ItemDeleting(*item);
    FItems->Delete(FItems->IndexOf(item));
    // Deleting the row removes it from the view.
    delete row;
    FView->setFocus(Qt::OtherFocusReason);
    // Removing the selected row can leave nothing selected, so the current row, if any, is
    // selected again.
    if (QTreeWidgetItem* current = FView->currentItem(); current != nullptr)
        current->setSelected(true);
    ListChanged();
}

void TMvListEditor::MoveItem(int step) {
    QTreeWidgetItem* row = SelectedRow();
    if (row == nullptr || !ListEnabled())
        return;
    const int index = FView->indexOfTopLevelItem(row);
    QTreeWidgetItem* neighbour = FView->topLevelItem(index + step);
    // With a step of 0 the neighbour is the row itself, and nothing is done.
    if (neighbour == nullptr || step == 0)
        return;
    FView->setUpdatesEnabled(false);
    // The two items swap contents, so each row still points at the item in its own place and only
    // needs rendering again. The selection then moves to the neighbour, where the moved contents
    // now are.
    FItems->Exchange(FItems->IndexOf(ItemOf(row)), FItems->IndexOf(ItemOf(neighbour)));
    ItemToListItem(*ItemOf(row), *row);
    ItemToListItem(*ItemOf(neighbour), *neighbour);
    FView->clearSelection();
    SelectRow(neighbour);
    FView->setUpdatesEnabled(true);
    ListChanged();
}

void TMvListEditor::MoveUp() {
    MoveItem(-1);
}

void TMvListEditor::MoveDown() {
    MoveItem(1);
}

// ---- the forms

const TMvListForms& ListForms() {
    return Forms();
}

namespace {

// A wrapper and its items get the forms; a null list form detaches them.
template <class W, class C>
void Attach(W* wrapper, C W::*items, TMvVForm* listForm, TMvVForm* itemForm) {
    // A wrapper that does not exist yet is skipped.
    if (wrapper == nullptr)
        return;
    if (listForm != nullptr) {
        wrapper->Form = listForm;
        for (const auto& item : (wrapper->*items).All())
            item->Form = itemForm;
        return;
    }
    wrapper->Form = nullptr;
    for (const auto& item : (wrapper->*items).All())
        item->Form = nullptr;
}

void AttachAll(const TMvListForms& forms) {
    Attach(VIPFilter, &TMvVIPFilter::Rules, forms.IPFilter, forms.IPFilterItem);
    Attach(VPOP3Client, &TMvVPOP3Client::ExternalAccounts, forms.POP3Client, forms.POP3ClientItem);
    Attach(VRouter, &TMvVRouter::Rules, forms.Router, forms.RouterItem);
    Attach(VDialUp, &TMvVDialUp::Entries, forms.DialUp, forms.DialUpEntry);
    Attach(VAccountManager, &TMvVAccountManager::Accounts, forms.Accounts, forms.Account);
}

} // namespace

void CreateListForms(QWidget* parent) {
    DestroyListForms();
    TMvListForms& forms = Forms();
    forms.IPFilterItem = new TfrmIPFilterItem(parent);
    forms.IPFilter = new TfrmIPFilter(parent);
    forms.IPFilter->ItemForm = forms.IPFilterItem;
    forms.POP3ClientItem = new TfrmPOP3ClientItem(parent);
    forms.POP3Client = new TfrmPOP3Client(parent);
    forms.POP3Client->ItemForm = forms.POP3ClientItem;
    forms.RouterItem = new TfrmRouterItem(parent);
    forms.Router = new TfrmRouter(parent);
    forms.Router->ItemForm = forms.RouterItem;
    forms.DialUpEntry = new TfrmDialUpEntry(parent);
    forms.DialUp = new TfrmDialUp(parent);
    forms.DialUp->ItemForm = forms.DialUpEntry;
    forms.Account = new TfrmAccount(parent);
    forms.Accounts = new TfrmAccounts(parent);
    forms.Accounts->ItemForm = forms.Account;
    AttachAll(forms);
    // Only these pointers are deleted by DestroyListForms; the ItemForm links are left to the
    // forms themselves.
    OwnedForms().assign({forms.IPFilter, forms.IPFilterItem, forms.POP3Client, forms.POP3ClientItem,
                         forms.Router, forms.RouterItem, forms.DialUp, forms.DialUpEntry, forms.Accounts,
                         forms.Account});
    if (parent != nullptr)
        QObject::connect(parent, &QObject::destroyed, [] { DestroyListForms(); });
}

void DestroyListForms() {
    // An empty list means nothing was created or everything was already destroyed, so repeated
    // calls, such as the parent's destroyed signal after an explicit call, do nothing.
    if (OwnedForms().empty())
        return;
    // Default forms are all null, so this detaches every wrapper and item before the forms are
    // deleted.
    AttachAll({});
    for (const QPointer<QWidget>& form : OwnedForms())
        delete form.data();
    OwnedForms().clear();
    Forms() = {};
}

} // namespace mv
