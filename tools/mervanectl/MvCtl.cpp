/*
 * Edits the MervaneMS configuration from the command line. Run parses the arguments, prints help
 * or calls Execute, and turns the exception type into the exit code. Execute makes the program
 * folder current, reads every password up front, then holds the configuration guard for one load,
 * modify and save. TSession::Execute dispatches on the first word to Show, Set, Account or the
 * List template, which edit items through TEditableFields, check them with TChecker and copy them
 * in with CopyItem. ReadSecret pops from a queue filled by PromptsAhead, so both must agree on
 * which passwords are read and in which order.
 */
#include "MvCtl.h"

#include "MvCtlFields.h"
#include "app/MvApplication.h"
#include "base/MvGlobal.h"
#include "platform/MvFiles.h"
#include "platform/MvTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::ctl {

std::string HelpText() {
    return R"(Usage: mervanectl [--folder DIR] [--force] [--create] COMMAND ...

Edits MervaneMS.cfg of a MervaneMS program folder (default: the folder of mervanectl, where
MervaneMS lies beside it) with the checks of the management window. A running MervaneMS applies
a change when it reloads: systemctl reload mervanems, or kill -HUP <pid of MervaneMS>.

Commands:
  show                               the whole configuration as text, passwords masked
  set COMPONENT.FIELD VALUE          change one setting; COMPONENT is one of
                                     domain, log, smtp, pop3, relay, ipfilter, router, scheduler
  set COMPONENT.FIELD VALUE COMPONENT.FIELD VALUE ...
                                     change several together, checked as one change (a
                                     certificate with its key)
  set COMPONENT.FIELD                for a password: read it (see below)
  account list
  account add NAME [FIELD=VALUE ...]     asks for the password
  account change NAME [FIELD=VALUE ...] [--password]
  account delete NAME [--keep-folder]    also deletes the mailbox folder, unless kept
  ipfilter list | add FIELD=VALUE ... | change N FIELD=VALUE ... | delete N | move N up|down
  rule list | add FIELD=VALUE ... | change N FIELD=VALUE ... | delete N | move N up|down
                                     (the router's sorting rules)
  pop3account list | add FIELD=VALUE ... | change N FIELD=VALUE ... [--password] | delete N
                                     (external POP3 mailboxes; add asks for the password)
  task list | add FIELD=VALUE ... | change N FIELD=VALUE ... | delete N
                                     (the scheduler's tasks)

Fields (names as "show" prints them, letter case ignored):
  domain    Name Administrator AutoDisconnect MailboxFolder InboundFolder OutboundFolder
            LogFolder UseDialUp DialNamed ConnectionName UseAnyConnection
  log       Mode (0 none, 1 a file per date, 2 per weekday, 3 one file) FileName LimitSize
            MaxSizeKB Level (0 low, 1 medium, 2 high)
  smtp      Port TimeOut AuthRequired AuthPlainLogin AuthCramMD5 MaxRecipients MaxMessageSize
            MinFreeSpaceMB MaxSessions MaxSessionsPerAddress MaxLoginFailures BanFailures
            BanWindowMinutes BanMinutes (limits: 0 turns one off) TlsEnabled
            TlsCertificateFile TlsKeyFile TlsPort (0: none) PlainLoginsOnlyOverTls
  pop3      Port TimeOut AllowUserPass AllowAPOP MaxSessions MaxSessionsPerAddress BanFailures
            BanWindowMinutes BanMinutes TlsEnabled TlsCertificateFile TlsKeyFile TlsPort
            PlainLoginsOnlyOverTls
  relay     Host Port Timeout UseEHLOName EHLOName UseAuth UserName Password TlsMode TlsCAFile
            TlsFingerprint
  scheduler Enabled
  ipfilter  UseRules;  a rule: From To Accept SMTP POP3
  router    UnsortedRecipients BossCopy BossEmails;  a rule: Header Text Recipients StopProcessing
  account   FullName MailboxName Password Description POP3Allowed Folder ExternalAddress
            (shown only: Created Modified LastAccess)
  pop3account  Host Port Timeout Enabled UserName Password DeliveryTarget UseAPOP LeaveOnServer
               DeleteAfterDays SizeLimitKB TlsMode TlsCAFile TlsFingerprint
               (Timeout in minutes; 0 days: never; 0 KB: no limit)
  task      Enabled Name Send Receive TimeFrom TimeTo Period MsgCount MsgSize MsgWait FlagFile
            Days OwnConnectSettings UseRAS UseRASConnection RASConnection UseAnyRASConnection
            DeleteFlagFile
Yes/no fields take yes or no. TimeOut is in minutes, or "off" to keep idle connections open;
the relay's Timeout is in minutes. Times of day and periods are hh:mm (or hh:mm:ss); a task whose
TimeFrom equals its TimeTo runs once at that time, one from 00:00 to 23:59:59 all day. Days are
Mon,Tue,Wed,Thu,Fri,Sat,Sun. MsgCount, MsgSize (KB) and MsgWait of 0 are no condition.
Recipients are separated by commas. Items of the lists are numbered from 1 as "list" shows.
TlsMode is none, offered (STARTTLS/STLS when the server offers it; without TLS no password in
the clear), required or implicit (TLS from the first byte: 465, 995); a new pop3account gets
required, or implicit on port 995, unless TlsMode is given. TlsCAFile is a PEM file of one more trusted CA, TlsFingerprint
the SHA-256 fingerprint of a pinned server certificate (hex, colons allowed).

Passwords are never taken from the command line: on a terminal mervanectl asks for them without
echo, otherwise it reads one line of standard input.

Options:
  --folder DIR   the program folder
  --force        keep a value that the window would only question (for example a domain name
                 that is not a valid domain), with a warning
  --create       write a new configuration file when the folder has none, with the
                 administrator account postmaster as the first start of MervaneMS makes it
                 (password from MERVANE_INITIAL_PASSWORD, else generated into
                 initial-password.txt, readable by the owner only)
  --help         this text

Each command holds MervaneMS.cfg.lock while it reads and writes, so commands run at the same
time (and a starting MervaneMS) wait for each other and none of their changes is lost. The file
that a save replaces is kept as MervaneMS.cfg.bak; a damaged MervaneMS.cfg is kept as
MervaneMS.cfg.damaged and that copy is used instead, as MervaneMS does.

Exit codes: 0 done; 1 a value was refused (nothing was written); 2 the command line is wrong;
3 the configuration file could not be read or written.
)";
}

namespace {

// Words are the positional arguments. Flags holds dash words this parser does not know, such as
// --password or --keep-folder, which are left for the commands to claim.
struct TOptions {
    std::string Folder;
    bool Force = false;
    bool Create = false;
    bool Help = false;
    std::vector<std::string> Words;
    std::vector<std::string> Flags;
};

// A lone "-" is shorter than two characters, so it becomes a word. After "--" every argument is a
// word, even --force.
TOptions ParseOptions(const std::vector<std::string>& args) {
    TOptions options;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            options.Words.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--folder") {
            if (++i == args.size())
                throw EUsage("--folder needs a folder");
            options.Folder = args[i];
        } else if (arg.rfind("--folder=", 0) == 0) {
            // 9 is the length of "--folder=", so --folder=/srv/mail gives /srv/mail.
            options.Folder = arg.substr(9);
        } else if (arg == "--force") {
            options.Force = true;
        } else if (arg == "--create") {
            options.Create = true;
        } else if (arg == "--help" || arg == "-h") {
            options.Help = true;
        } else {
            options.Flags.push_back(arg);
        }
    }
    return options;
}

// Makes a folder the current one for the time of a command: relative folders of the settings are
// relative to the program folder, as in the program.
class TCurrentFolder {
public:
    // If getcwd fails, FPrevious stays empty and the destructor does not change back.
    explicit TCurrentFolder(const std::string& folder) {
        char buffer[PATH_MAX];
        if (getcwd(buffer, sizeof buffer) != nullptr)
            FPrevious = buffer;
        if (chdir(folder.c_str()) != 0)
            throw std::runtime_error(folder + ": " + SystemErrorText(errno));
    }
    ~TCurrentFolder() {
        if (!FPrevious.empty() && chdir(FPrevious.c_str()) != 0) {
        }
    }
    TCurrentFolder(const TCurrentFolder&) = delete;
    TCurrentFolder& operator=(const TCurrentFolder&) = delete;

private:
    std::string FPrevious;
};

// A configuration file the program itself would move aside: mervanectl leaves it alone.
class EConfig : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies an item through its records: the same persistence the file uses, so nothing is missed.
template <class T>
void CopyItem(T& from, T& to) {
    // Writing and reading back through a stream replaces every stored field of the target, so the
    // target keeps nothing of its old state in those fields.
    TMvStream stream;
    from.SaveToStream(stream);
    stream.Seek(0);
    to.LoadFromStream(stream);
}

// "FIELD=VALUE" words applied to fields; secrets only from the prompt.
void ApplyPairs(TEditableFields& fields, const std::vector<std::string>& pairs, const std::string& owner) {
    // =x is refused because the field name is empty. Name= sets an empty value. A later pair for
    // the same field overrides an earlier one.
    for (const std::string& pair : pairs) {
        size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0)
            throw EUsage("FIELD=VALUE expected instead of \"" + pair + "\"");
        TEditableField& field = FindField(fields, pair.substr(0, equals), owner);
        if (field.Secret)
            throw EUsage(field.Name + ": passwords are read from standard input or a prompt, never from "
                                      "the command line (use --password)");
        field.Set(pair.substr(equals + 1));
    }
}

// Whether one of the "FIELD=VALUE" words sets this field.
bool NamesField(const std::vector<std::string>& pairs, const std::string& name) {
    // A word without '=' is compared whole, since find gives npos and substr keeps the entire
    // word.
    return std::any_of(pairs.begin(), pairs.end(), [&name](const std::string& pair) {
        return SameTextAscii(pair.substr(0, pair.find('=')), name);
    });
}

class TSession {
public:
    TSession(TEnvironment& env, const TOptions& options)
        : FEnv(env), FOptions(options), FChecker(options.Force, env.Err) {}

    // Reads every password the command needs; before the configuration is locked.
    void ReadInput() {
        for (const std::string& prompt : PromptsAhead()) {
            // Without a ReadSecret callback, or when reading fails, the queued password is an
            // empty string; the queue still gets an entry so the order stays aligned.
            auto secret = FEnv.ReadSecret ? FEnv.ReadSecret(prompt) : std::nullopt;
            FSecrets.push_back(secret.value_or(""));
        }
    }
    // Runs the command; true when the configuration was changed.
    bool Execute();

private:
    const std::string& Word(size_t index, const char* what) const {
        if (index >= FOptions.Words.size())
            throw EUsage(std::string("missing ") + what);
        return FOptions.Words[index];
    }
    std::vector<std::string> WordsFrom(size_t index) const {
        return index < FOptions.Words.size()
                   ? std::vector<std::string>(FOptions.Words.begin() + static_cast<std::ptrdiff_t>(index),
                                              FOptions.Words.end())
                   : std::vector<std::string>{};
    }
    // Unlike Flagged, this removes the flag, so Execute can report any flag that no command
    // claimed.
    bool HasFlag(const std::string& flag) {
        for (auto it = FFlagsLeft.begin(); it != FFlagsLeft.end(); ++it)
            if (*it == flag) {
                FFlagsLeft.erase(it);
                return true;
            }
        return false;
    }
    void NoMoreWords(size_t count) const {
        if (FOptions.Words.size() > count)
            throw EUsage("unexpected \"" + FOptions.Words[count] + "\"");
    }
    bool Flagged(const std::string& flag) const {
        return std::find(FOptions.Flags.begin(), FOptions.Flags.end(), flag) != FOptions.Flags.end();
    }
    // The passwords the command will use, read before the configuration lock is taken: a prompt
    // left open must not hold up the daemon's start or reload, nor any other writer.
    std::vector<std::string> PromptsAhead() const;
    // The prompt text is ignored here. Secrets come out in the order PromptsAhead listed them, and
    // asking for more than were read is a logic error.
    std::string ReadSecret(const std::string&) {
        if (FSecrets.empty())
            throw std::logic_error("a password was asked for after the configuration was locked");
        std::string secret = std::move(FSecrets.front());
        FSecrets.pop_front();
        return secret;
    }

    void Show();
    bool Set();
    static const TComponentFields* FindComponent(const std::vector<TComponentFields>& components,
                                                 const std::string& name);
    bool Account();
    template <class T>
    bool List(const std::string& name, TMvCollection<T>& items, std::function<TEditableFields(T&)> fields,
              std::function<void(const T&, TChecker&)> check, std::function<void(T&)> defaults,
              std::function<void(T&, const std::vector<std::string>& pairs, bool adding)> complete);
    // Reads the secret fields: all of them for a new item, on --password for a changed one.
    void ReadSecrets(TEditableFields& fields, const std::string& owner, bool adding);

    TEnvironment& FEnv;
    const TOptions& FOptions;
    TChecker FChecker;
    // Initialised from FOptions, which is declared above it and so is already bound when this
    // runs.
    std::vector<std::string> FFlagsLeft = FOptions.Flags;
    std::deque<std::string> FSecrets;
};

// The secret fields of a new item of a list, in the order the command asks for them.
template <class T>
std::vector<std::string> SecretFieldNames(std::function<TEditableFields(T&)> fields) {
    // A default-constructed item stands for any item, so the list of secret fields is the same for
    // add and change.
    T item;
    std::vector<std::string> names;
    for (const TEditableField& field : fields(item))
        if (field.Secret)
            names.push_back(field.Name);
    return names;
}

std::vector<std::string> TSession::PromptsAhead() const {
    const std::vector<std::string>& words = FOptions.Words;
    if (words.size() < 2)
        return {};
    const std::string& command = words[0];
    const std::string& action = words[1];
    if (command == "set") {
        // Only where Set asks; a wrong field or a value on the line is refused without a prompt.
        const size_t dot = action.find('.');
        // Only set COMPONENT.FIELD with nothing after it prompts, matching Set, which refuses a
        // secret when more words follow.
        if (words.size() != 2 || dot == std::string::npos)
            return {};
        for (const TComponentFields& component : SettableComponents()) {
            if (!SameTextAscii(component.Name, action.substr(0, dot)))
                continue;
            for (const TEditableField& field : component.Fields())
                if (field.Secret && SameTextAscii(field.Name, action.substr(dot + 1)))
                    return {component.Name + "." + field.Name + ": "};
        }
        return {};
    }
    if (command == "account" && words.size() > 2) {
        if (action == "add")
            return {"Password for " + words[2] + ": "};
        if (action == "change" && Flagged("--password"))
            return {"New password for " + words[2] + ": "};
        return {};
    }
    // Lists every secret field in ExternalAccountFields order, which is the order ReadSecrets
    // walks them. A change without --password asks nothing.
    if (command == "pop3account" && (action == "add" || (action == "change" && Flagged("--password")))) {
        std::vector<std::string> prompts;
        for (const std::string& name : SecretFieldNames<TMvPOP3CollectorItem>(ExternalAccountFields))
            prompts.push_back(command + " " + name + ": ");
        return prompts;
    }
    return {};
}

// Any flag still in FFlagsLeft after the command ran is rejected, even though the change itself
// already succeeded in memory; the save only follows if this returns.
bool TSession::Execute() {
    const std::string& command = Word(0, "command (see --help)");
    bool changed = false;
    if (command == "show") {
        NoMoreWords(1);
        Show();
    } else if (command == "set") {
        changed = Set();
    } else if (command == "account") {
        changed = Account();
    } else if (command == "ipfilter") {
        changed = List<TMvIPFilterItem>(
            "ipfilter", IPFilter->Rules, IPFilterRuleFields, CheckIPFilterRule,
            [](TMvIPFilterItem& rule) { rule.ApplyNewItemDefaults(); },
            [](TMvIPFilterItem& rule, const std::vector<std::string>& pairs, bool adding) {
                // A new rule without a last address covers its first address alone.
                if (!adding)
                    return;
                if (!NamesField(pairs, "To"))
                    rule.ToAddr = rule.FromAddr;
            });
    } else if (command == "rule") {
        changed = List<TMvRouterItem>(
            "rule", Router->Rules, SortingRuleFields, CheckSortingRule, [](TMvRouterItem&) {},
            [](TMvRouterItem&, const std::vector<std::string>&, bool) {});
    } else if (command == "pop3account") {
        changed = List<TMvPOP3CollectorItem>(
            "pop3account", POP3Collector->ExternalAccounts, ExternalAccountFields, CheckExternalAccount,
            [](TMvPOP3CollectorItem& item) {
                TMvExternalAccountSettings::ApplyNewItemDefaults(item.Client());
            },
            [](TMvPOP3CollectorItem& item, const std::vector<std::string>& pairs, bool adding) {
                // A new account's TLS follows the port it is given, unless told otherwise; a later
                // port change keeps the mode.
                if (adding && !NamesField(pairs, "TlsMode"))
                    item.Client().TlsMode = TMvClientCommonSettings::NewItemTlsMode(item.Client().Port);
            });
    } else if (command == "task") {
        changed = List<TMvSchedule>(
            "task", Scheduler->Tasks, TaskFields, CheckTask,
            [](TMvSchedule& task) {
                TMvScheduleSettings::ApplyNewItemDefaults(task, Scheduler->Tasks.Count(),
                                                          Domain != nullptr ? Domain->GetConnection()
                                                                            : TMvDomain::TConnection{});
            },
            [](TMvSchedule& task, const std::vector<std::string>&, bool) {
                // Also applies on change, so making TimeFrom equal TimeTo turns an existing task
                // into a one-time one.
                if (task.TimeFrom == task.TimeTo)
                    task.Period = 0; // a one-time task
            });
    } else {
        throw EUsage("unknown command \"" + command + "\" (see --help)");
    }
    if (!FFlagsLeft.empty())
        throw EUsage("unknown option " + FFlagsLeft.front());
    return changed;
}

void TSession::Show() {
    std::ostream& out = FEnv.Out;
    for (const TComponentFields& component : SettableComponents()) {
        TEditableFields fields = component.Fields();
        for (const TEditableField& field : fields)
            out << component.Name << '.' << field.Name << " = " << field.Show() << '\n';
    }
    for (size_t i = 0; i < IPFilter->Rules.Count(); ++i)
        out << "ipfilter rule " << i + 1 << ": "
            << DescribeFields(IPFilterRuleFields(IPFilter->Rules.Items(i))) << '\n';
    for (size_t i = 0; i < Router->Rules.Count(); ++i)
        out << "rule " << i + 1 << ": " << DescribeFields(SortingRuleFields(Router->Rules.Items(i))) << '\n';
    for (size_t i = 0; i < POP3Collector->ExternalAccounts.Count(); ++i)
        out << "pop3account " << i + 1 << ": "
            << DescribeFields(ExternalAccountFields(POP3Collector->ExternalAccounts.Items(i))) << '\n';
    for (size_t i = 0; i < Scheduler->Tasks.Count(); ++i)
        out << "task " << i + 1 << ": " << DescribeFields(TaskFields(Scheduler->Tasks.Items(i))) << '\n';
    for (size_t i = 0; i < AccountManager->Accounts.Count(); ++i)
        out << "account " << i + 1 << ": " << DescribeFields(AccountFields(AccountManager->Accounts.Items(i)))
            << '\n';
}

// Example: set smtp.Port 25 smtp.TlsPort 465 moves next from 1 to 3 to 5 and stops. smtp is
// recorded once in touched and checked once after both values are set.
bool TSession::Set() {
    // One field, or several given as pairs and set together before the checks run, so that a rule
    // tying fields together (a certificate and its key) sees them as they will be stored.
    const std::vector<TComponentFields> components = SettableComponents();
    std::vector<const TComponentFields*> touched;
    size_t next = 1;
    do {
        const std::string& target = Word(next, "COMPONENT.FIELD");
        const size_t dot = target.find('.');
        if (dot == std::string::npos)
            throw EUsage("COMPONENT.FIELD expected instead of \"" + target + "\"");
        // FindComponent throws for an unknown name, so component is never null below.
        const TComponentFields* component = FindComponent(components, target.substr(0, dot));
        TEditableFields fields = component->Fields();
        TEditableField& field = FindField(fields, target.substr(dot + 1), component->Name);
        if (field.Secret) {
            if (FOptions.Words.size() > 2)
                throw EUsage(field.Name +
                             ": passwords are read from standard input or a prompt, never from the "
                             "command line");
            field.Set(ReadSecret(component->Name + "." + field.Name + ": "));
            next += 1;
        } else {
            field.Set(Word(next + 1, "VALUE"));
            next += 2;
        }
        if (std::find(touched.begin(), touched.end(), component) == touched.end())
            touched.push_back(component);
    } while (next < FOptions.Words.size());
    // The checks see every new value at once. An error from a value's Set, on the other hand,
    // stops the loop at that pair.
    for (const TComponentFields* component : touched)
        component->Check(FChecker);
    // Reports a change even when the value did not differ, so a set always saves.
    return true;
}

const TComponentFields* TSession::FindComponent(const std::vector<TComponentFields>& components,
                                                const std::string& name) {
    for (const TComponentFields& component : components)
        if (SameTextAscii(component.Name, name))
            return &component;
    std::string known;
    for (const TComponentFields& component : components)
        known += (known.empty() ? "" : ", ") + component.Name;
    throw EUsage("unknown component \"" + name + "\"; known: " + known);
}

// The index of the account with this mailbox name: exactly, else with letter case folded.
std::optional<size_t> FindAccountIndex(const std::string& name) {
    // The exact pass comes first, so an exact match wins over a case-folded match that appears
    // earlier in the list.
    TMvAccounts& accounts = AccountManager->Accounts;
    for (size_t i = 0; i < accounts.Count(); ++i)
        if (accounts.Items(i).MailboxName == name)
            return i;
    for (size_t i = 0; i < accounts.Count(); ++i)
        if (SameTextLocale(accounts.Items(i).MailboxName, name))
            return i;
    return std::nullopt;
}

// With except empty, i != except is always true, so every account is included.
std::vector<const TMvAccount*> OtherAccounts(std::optional<size_t> except) {
    std::vector<const TMvAccount*> others;
    for (size_t i = 0; i < AccountManager->Accounts.Count(); ++i)
        if (i != except)
            others.push_back(&AccountManager->Accounts.Items(i));
    return others;
}

bool TSession::Account() {
    const std::string& action = Word(1, "account command: list, add, change or delete");
    TMvAccounts& accounts = AccountManager->Accounts;
    if (action == "list") {
        NoMoreWords(2);
        for (size_t i = 0; i < accounts.Count(); ++i)
            FEnv.Out << accounts.Items(i).MailboxName << ": "
                     << DescribeFields(AccountFields(accounts.Items(i))) << '\n';
        return false;
    }
    const std::string& name = Word(2, "mailbox name");
    if (action == "add") {
        TMvAccount account;
        // The new account starts with the defaults NewItem gives for this name and the domain's
        // mailbox folder. Pairs are applied next and the password last.
        account.SetSettings(TMvAccountSettings::NewItem(name, Domain->MailboxFolder));
        TEditableFields fields = AccountFields(account);
        ApplyPairs(fields, WordsFrom(3), "account");
        account.Password = ReadSecret("Password for " + account.MailboxName + ": ");
        account.Created = NowDateTime();
        // The account only enters the collection through CopyItem after CheckAccount has returned,
        // and it is compared against all existing accounts.
        CheckAccount(account, OtherAccounts(std::nullopt), FChecker);
        CopyItem(account, AccountManager->AddAccount());
        return true;
    }
    std::optional<size_t> index = FindAccountIndex(name);
    if (!index)
        throw ERefused("no account " + name);
    if (action == "change") {
        TMvAccount account;
        // Edits a copy and writes it back after the check, so a change that is refused leaves the
        // stored account as it was.
        CopyItem(accounts.Items(*index), account);
        TEditableFields fields = AccountFields(account);
        ApplyPairs(fields, WordsFrom(3), "account");
        if (HasFlag("--password"))
            account.Password = ReadSecret("New password for " + account.MailboxName + ": ");
        account.Modified = NowDateTime();
        CheckAccount(account, OtherAccounts(index), FChecker);
        CopyItem(account, accounts.Items(*index));
        return true;
    }
    if (action == "delete") {
        NoMoreWords(3);
        if (!HasFlag("--keep-folder")) {
            // As the editor does; what cannot be deleted stays on disk, and the account goes all the same.
            std::string folder = NormalizeFolder(accounts.Items(*index).Mailbox->Folder);
            if (!folder.empty())
                DeleteFolder(folder);
        }
        accounts.Delete(*index);
        return true;
    }
    throw EUsage("unknown account command \"" + action + "\"");
}

template <class T>
bool TSession::List(const std::string& name, TMvCollection<T>& items,
                    std::function<TEditableFields(T&)> fields, std::function<void(const T&, TChecker&)> check,
                    std::function<void(T&)> defaults,
                    std::function<void(T&, const std::vector<std::string>&, bool)> complete) {
    // Items are numbered from 1 on the command line and from 0 inside, converted once at the
    // decrement below.
    const std::string& action = Word(1, (name + " command: list, add, change, delete or move").c_str());
    if (action == "list") {
        NoMoreWords(2);
        for (size_t i = 0; i < items.Count(); ++i)
            FEnv.Out << i + 1 << ": " << DescribeFields(fields(items.Items(i))) << '\n';
        return false;
    }
    if (action == "add") {
        T item;
        std::vector<std::string> pairs = WordsFrom(2);
        defaults(item);
        TEditableFields itemFields = fields(item);
        ApplyPairs(itemFields, pairs, name);
        complete(item, pairs, true);
        ReadSecrets(itemFields, name, true);
        check(item, FChecker);
        CopyItem(item, items.Add());
        return true;
    }
    const std::string& number = Word(2, "item number");
    size_t index = 0;
    for (char c : number)
        index = c >= '0' && c <= '9' && index < 100000 ? index * 10 + static_cast<size_t>(c - '0') : SIZE_MAX;
    if (number.empty() || index == 0 || index > items.Count())
        throw ERefused("no " + name + " item " + number + " (the list has " + std::to_string(items.Count()) +
                       ")");
    --index;
    if (action == "change") {
        T item;
        CopyItem(items.Items(index), item);
        TEditableFields itemFields = fields(item);
        std::vector<std::string> pairs = WordsFrom(3);
        ApplyPairs(itemFields, pairs, name);
        complete(item, pairs, false);
        ReadSecrets(itemFields, name, false);
        check(item, FChecker);
        CopyItem(item, items.Items(index));
        return true;
    }
    if (action == "delete") {
        NoMoreWords(3);
        items.Delete(index);
        return true;
    }
    if (action == "move") {
        const std::string& direction = Word(3, "up or down");
        NoMoreWords(4);
        // Example: in a list of 3, move 1 up gives index 0, so other wraps to SIZE_MAX and is
        // refused below. move 3 down gives other 3, which is also refused. SIZE_MAX - 1 marks a
        // bad direction.
        size_t other = direction == "up" ? index - 1 : direction == "down" ? index + 1 : SIZE_MAX - 1;
        if (other == SIZE_MAX - 1)
            throw EUsage("up or down expected instead of \"" + direction + "\"");
        if (other >= items.Count())
            throw ERefused(name + " item " + number + " cannot move " + direction);
        // The swap goes through CopyItem three times, so items are exchanged by their stored
        // fields rather than as objects.
        T swap;
        CopyItem(items.Items(index), swap);
        CopyItem(items.Items(other), items.Items(index));
        CopyItem(swap, items.Items(other));
        return true;
    }
    throw EUsage("unknown " + name + " command \"" + action + "\"");
}

// For a change, --password is consumed here, so it is counted as used for pop3account, and the
// prompts match those from PromptsAhead.
void TSession::ReadSecrets(TEditableFields& fields, const std::string& owner, bool adding) {
    if (!adding && !HasFlag("--password"))
        return;
    for (TEditableField& field : fields)
        if (field.Secret)
            field.Set(ReadSecret(owner + " " + field.Name + ": "));
}

// realpath requires the folder to exist and resolves its symbolic links. A failure is an EConfig,
// which gives exit code 3.
std::string AbsoluteFolder(const std::string& folder) {
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) == nullptr)
        throw EConfig(folder + ": " + SystemErrorText(errno));
    return NormalizeFolder(buffer);
}

// Refuses a file that the program would move aside as foreign, instead of letting the load do it.
void CheckConfigFile(const std::string& path, bool create) {
    // With --create, a missing file passes. An unreadable or foreign file is refused before
    // LoadConfig could move it aside.
    if (!FileExists(path)) {
        if (create)
            return;
        throw EConfig("no " + path + " (start MervaneMS once, or give --create)");
    }
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, content, error))
        throw EConfig(path + ": " + SystemErrorText(error));
    if (ExamineConfig(content) == TMvConfigShape::Foreign)
        throw EConfig(path + ": not a MervaneMS configuration file");
}

// The text of a log line without its kind, time, source and prefix.
std::string LineText(const std::string& line) {
    // Cuts a fixed 35-character prefix. A shorter line is kept whole.
    return line.size() > 35 ? line.substr(35) : line;
}

// The order matters: the folder becomes current and passwords are read before the guard is taken.
// The subscription comes after the session is built and before the load, so the load's error lines
// are collected.
int Execute(const TOptions& options, TEnvironment& env) {
    const std::string folder = AbsoluteFolder(options.Folder.empty() ? env.DefaultFolder : options.Folder);
    const std::string path = folder + "MervaneMS.cfg";

    TCurrentFolder current(folder);
    std::vector<std::string> errors; // outlives the application, whose log writes into it
    TMvApplication app(false, folder);
    TSession session(env, options);
    session.ReadInput();
    // Only lines beginning with '!' are kept. They become warnings after a recovery and the error
    // text when a load or save fails.
    const TMvSubscription errorLines = Log->LineEvents.Subscribe([&errors](const std::string& line) {
        if (!line.empty() && line[0] == '!')
            errors.push_back(LineText(line));
    });
    // The whole command is one load-modify-save: a daemon starting or another mervanectl waits.
    TMvApplication::TConfigGuard guard(app);
    CheckConfigFile(path, options.Create);
    struct stat before {};
    // Recorded before the load so the original owner can be restored. A missing file here means a
    // new configuration.
    const bool existed = stat(path.c_str(), &before) == 0;
    // The daemon's user must still be able to read a file that root wrote.
    auto keepOwner = [&] {
        // Only root restores the owner, and only of a file that existed. A failure is a warning,
        // not an error.
        if (existed && geteuid() == 0 && chown(path.c_str(), before.st_uid, before.st_gid) != 0)
            env.Err << "mervanectl: warning: " << path << ": " << SystemErrorText(errno) << '\n';
    };
    switch (app.LoadConfig()) {
    case TMvConfigLoad::Missing:
    case TMvConfigLoad::Loaded:
        break;
    case TMvConfigLoad::Recovered:
        for (const std::string& line : errors)
            env.Err << "mervanectl: warning: " << line << '\n';
        errors.clear();
        keepOwner();
        break;
    default:
        // Any other load result stops the command, using the first logged error as the message
        // when there is one.
        throw EConfig(errors.empty() ? path + ": cannot be read" : errors.front());
    }
    // A new folder gets its administrator as at the daemon's first start, so that mail for the
    // postmaster has a mailbox even when another account is made first.
    if (!existed)
        app.ApplyFreshDefaults();
    const bool madeAdministrator = !existed && app.CreateAdministratorIfNone();
    // A command that changed nothing ends here when the file existed. For a new folder even show
    // saves, so --create always writes the file.
    if (!session.Execute() && existed)
        return ecOK;
    if (!app.SaveConfig())
        throw EConfig(errors.empty() ? path + ": cannot be written" : errors.front());
    keepOwner();
    if (madeAdministrator) {
        env.Out << "Created the administrator account postmaster; its password is "
                << (!InitialPasswordGiven().empty() ? std::string("the one in MERVANE_INITIAL_PASSWORD")
                                                    : "in " + folder + InitialPasswordFile)
                << ".\n";
    }
    env.Out
        << "Saved " << path
        << ". A running MervaneMS applies it on reload: systemctl reload mervanems (or kill -HUP <pid>).\n";
    return ecOK;
}

} // namespace

// EUsage and ERefused are caught before std::exception, so they map to ecUsage and ecRefused;
// every other exception becomes ecConfig.
int Run(const std::vector<std::string>& args, TEnvironment& env) {
    try {
        TOptions options = ParseOptions(args);
        if (options.Help || (!options.Words.empty() && options.Words[0] == "help")) {
            env.Out << HelpText();
            return ecOK;
        }
        return Execute(options, env);
    } catch (const EUsage& error) {
        env.Err << "mervanectl: " << error.what() << "\nTry mervanectl --help.\n";
        return ecUsage;
    } catch (const ERefused& error) {
        env.Err << "mervanectl: " << error.what() << '\n';
        return ecRefused;
    } catch (const std::exception& error) {
        env.Err << "mervanectl: " << error.what() << '\n';
        return ecConfig;
    }
}

} // namespace mv::ctl
