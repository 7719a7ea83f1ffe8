// The list editors (IP filter, external POP3 accounts, sorting rules, dial-up entries, accounts)
// and what they share: a list view of item wrappers with add, edit, delete, up and down.
//
// An editor works on its wrapper's collection in place. A new item is made outside the
// collection, edited, and appended only when its form was confirmed. Rows point at the items
// they show; moving an item exchanges the contents of two places, so a row always shows the item
// at its own place. A cancelled editor is undone by the wrapper's backup (TMvVObject::Edit).
#pragma once

#include "gui/MvPropertyForm.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace mv {

class TfrmAccount;
class TfrmAccounts;
class TfrmDialUp;
class TfrmDialUpEntry;
class TfrmIPFilter;
class TfrmIPFilterItem;
class TfrmPOP3Client;
class TfrmPOP3ClientItem;
class TfrmRouter;
class TfrmRouterItem;

// Entries joined with commas; an entry with a blank, a comma or a double quote is quoted, its
// double quotes doubled.
std::string CommaText(const std::vector<std::string>& entries);

// Row data: the item wrapper a row shows, and the index of its image (-1: none).
inline constexpr int RowItemRole = Qt::UserRole;
inline constexpr int RowImageRole = Qt::UserRole + 1;
// Empties every column of a row: a renderer starts with it.
void ClearRow(QTreeWidgetItem& row);
// Greys a row out (every column) or shows it normally.
void SetRowGreyed(QTreeWidgetItem& row, bool greyed);
bool IsRowGreyed(const QTreeWidgetItem& row);
// The picture of an image index of the configuration images, empty where there is none.
QIcon ListImage(int index);

// One-line text input ("Соединение" for phone numbers). Tests answer through the hook; empty
// restores the real box. False when the user cancelled.
using TMvInputHook =
    std::function<bool(const std::string& caption, const std::string& prompt, std::string& value)>;
void SetInputHook(TMvInputHook hook);
bool InputQuery(QWidget* parent, const std::string& caption, const std::string& prompt, std::string& value);

// The items of one wrapper's collection, whatever their class.
class TMvItemList {
public:
    virtual ~TMvItemList() = default;
    virtual size_t Count() const = 0;
    virtual TMvVCollectionItem& At(size_t index) = 0;
    // A new item outside the collection, with the values a new item starts with.
    virtual std::shared_ptr<TMvVCollectionItem> Create() const = 0;
    // Appends a copy of item and returns the collection's own.
    virtual TMvVCollectionItem& Append(TMvVCollectionItem& item) = 0;
    virtual void Delete(size_t index) = 0;
    // Exchanges the contents of two places.
    void Exchange(size_t first, size_t second);
    // Place of an item of this collection, or Count().
    size_t IndexOf(const TMvVCollectionItem* item);
};

template <class T>
class TMvItemListOf final : public TMvItemList {
public:
    explicit TMvItemListOf(TMvCollection<T>& items) : FItems(items) {}
    size_t Count() const override { return FItems.Count(); }
    TMvVCollectionItem& At(size_t index) override { return FItems.Items(index); }
    std::shared_ptr<TMvVCollectionItem> Create() const override {
        auto item = std::make_shared<T>();
        if constexpr (requires { item->SetNewDefaults(); })
            item->SetNewDefaults();
        return item;
    }
    TMvVCollectionItem& Append(TMvVCollectionItem& item) override;
    void Delete(size_t index) override { FItems.Delete(index); }

private:
    TMvCollection<T>& FItems;
};

// Copies every persisted field of one item into another of the same class.
void CopyItem(TMvVCollectionItem& from, TMvVCollectionItem& to);

template <class T>
TMvVCollectionItem& TMvItemListOf<T>::Append(TMvVCollectionItem& item) {
    T& added = FItems.Add();
    CopyItem(item, added);
    return added;
}

// Base of the list editors.
class TMvListEditor : public TMvVPropertyForm {
    Q_OBJECT
public:
    using TMvVPropertyForm::TMvVPropertyForm;
    ~TMvListEditor() override;

    // The form that edits one item; set when the forms are created.
    TMvVForm* ItemForm = nullptr;

    void UpdateControls() override;
    // The commands; each does nothing when it does not apply.
    void AddItem();
    void EditItem();
    void DeleteItem();
    void MoveItem(int step);

    QTreeWidget* ListView() const { return FView; }
    TMvVCollectionItem* ItemOf(const QTreeWidgetItem* row) const;

protected:
    // After setupUi: the list view and the command buttons (absent ones null).
    void InitListEditor(QTreeWidget* view, QPushButton* add, QPushButton* edit, QPushButton* remove,
                        QPushButton* up, QPushButton* down);
    // Binds the editor to a wrapper's collection and shows it.
    void FillList(std::unique_ptr<TMvItemList> items);
    // Clears and refills a row from its item.
    virtual void ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) = 0;
    virtual std::string DeleteQuestion(TMvVCollectionItem& item) = 0;
    // The IP filter's list works only while filtering by the list is chosen.
    virtual bool ListEnabled() const { return true; }
    // A confirmed item form, before the item is put in or its row rendered.
    virtual void ItemConfirmed(TMvVCollectionItem&, bool /*isNew*/) {}
    // Before an item is taken out.
    virtual void ItemDeleting(TMvVCollectionItem&) {}
    // After a command changed the list.
    virtual void ListChanged() {}
    // The control that was active before a command gets the focus back (IP filter, router).
    bool RestoreFocus = false;
    bool SortedByCaption = false;

private:
    void MoveUp();
    void MoveDown();
    QTreeWidgetItem* SelectedRow() const;
    QTreeWidgetItem* NewRow(TMvVCollectionItem& item);
    void SelectRow(QTreeWidgetItem* row);
    void RunCommand(void (TMvListEditor::*command)());

    QTreeWidget* FView = nullptr;
    QPushButton* FAdd = nullptr;
    QPushButton* FEdit = nullptr;
    QPushButton* FDelete = nullptr;
    QPushButton* FUp = nullptr;
    QPushButton* FDown = nullptr;
    std::unique_ptr<TMvItemList> FItems;
};

// The forms, created once by CreateListForms and reused.
struct TMvListForms {
    TfrmIPFilter* IPFilter = nullptr;
    TfrmIPFilterItem* IPFilterItem = nullptr;
    TfrmPOP3Client* POP3Client = nullptr;
    TfrmPOP3ClientItem* POP3ClientItem = nullptr;
    TfrmRouter* Router = nullptr;
    TfrmRouterItem* RouterItem = nullptr;
    TfrmDialUp* DialUp = nullptr;
    TfrmDialUpEntry* DialUpEntry = nullptr;
    TfrmAccounts* Accounts = nullptr;
    TfrmAccount* Account = nullptr;
};
const TMvListForms& ListForms();

// Creates the list editors and item forms (children of parent) and attaches them to the list
// wrappers that exist (VIPFilter, VPOP3Client, VRouter, VDialUp, VAccountManager) and their items.
void CreateListForms(QWidget* parent);
// Deletes the forms and detaches them (for a parent that outlives them, and for tests).
void DestroyListForms();

} // namespace mv
