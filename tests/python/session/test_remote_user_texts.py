"""What a user other than admin sees of a node: every refusal they can cause
names files as they name them (relative to their folder, or dfs:// names),
never by the node's absolute paths; getBackupStatus() shows them only their
own backups and restores."""
import pytest

from test_remote import NodeProcess, run_user_command

# Calls of bob's that fail, each with a part of its answer (checked, so that
# each row fails where it is meant to).
REFUSALS = [
    ('loadText("nope.csv")', "loadText: cannot open the file nope.csv"),
    ('ploadText("sub/nope.csv")', "ploadText: cannot open the file sub/nope.csv"),
    ('extractTextSchema("nope.csv")', "extractTextSchema: cannot open the file nope.csv"),
    ('loadText(".")', ". is not a readable file"),
    ('loadText("../alice/secret.csv")', "outside the folder of the user bob"),
    ('loadText("/etc/hostname")', "outside the folder of the user bob"),
    ('loadText("../../users")', "users file cannot be read"),
    ('loadNpy("nope.npy")', "loadNpy: cannot open the file nope.npy"),
    ('loadNpy("bad.npy")', "bad.npy is not a valid .npy file"),
    ('loadNpz("nope.npz")', "loadNpz: cannot open the file nope.npz"),
    ('loadNpz("bad.npy")', "is not a valid .npz file"),
    ('loadRecord("nope.bin", table(["a"] as name, ["INT"] as type))', "cannot open the file nope.bin"),
    ('saveText(table(1 as a), "sub")', "cannot write the file sub"),
    ('saveText(table(1 as a), "../x.csv")', "outside the folder of the user bob"),
    ('saveTextFile("x", "/tmp/x.txt")', "outside the folder of the user bob"),
    ('saveAsNpy([1, 2, 3], "sub")', "cannot write the file sub"),
    ('textChunkDS("nope.csv", 1)', "nope.csv"),
    ('loadTextEx(database("dfs://bobdb"), "t", "k", "nope.csv")', "cannot open the file nope.csv"),
    ('backup("../bk", "dfs://bobdb")', "outside the folder of the user bob"),
    ('backup("bk", "dfs://nodb")', "dfs://nodb"),
    ('restoreDB("nobk", "dfs://bobdb")', "nobk"),
    ('restoreDB("bk", "dfs://nodb")', "dfs://nodb"),
    ('getBackupList("../bk", "dfs://bobdb")', "outside the folder of the user bob"),
    ('getBackupMeta("bk", "dfs://bobdb", "", "none")', "none"),
    ('checkBackup("nobk", "dfs://bobdb")', "nobk"),
    ('loadTable("dfs://nodb", "t")', "dfs://nodb"),
    ('dropDatabase("dfs://bobdb")', "only admin"),
]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("texts")
    home = root / "home"
    NodeProcess(home).stop()
    for user in ("bob", "alice"):
        added = run_user_command(home, "add", user, password=user + "-pw\n")
        assert added.returncode == 0, added.stderr
    node = NodeProcess(home)
    try:
        admin = node.connect().session()
        bob = node.connect("bob", "bob-pw").session()
        alice = node.connect("alice", "alice-pw").session()
        (home / "files" / "bob" / "sub").mkdir(parents=True)
        bob.exec('saveTextFile("not numpy", "bad.npy")')
        bob.exec('db = database("dfs://bobdb", "VALUE", [0, 1]); '
                 'createPartitionedTable(db, table([0] as k, [0.0] as v), "t", "k"); '
                 'backup("bk", "dfs://bobdb")')
        alice.exec('db = database("dfs://alicedb", "VALUE", [0, 1]); '
                   'createPartitionedTable(db, table([0] as k, [0.0] as v), "t", "k"); '
                   'backup("alice_private_bk", "dfs://alicedb")')
        yield {"home": str(home.resolve()), "root": str(root), "admin": admin, "bob": bob, "alice": alice}
    finally:
        node.stop()


def test_no_refusal_of_a_user_names_the_nodes_paths(site):
    bob, home = site["bob"], site["home"]
    answers = []
    for script, part in REFUSALS:
        try:
            answers.append((script, part, "ran: %s" % bob.exec(script)))
        except RuntimeError as e:
            answers.append((script, part, str(e)))
    assert [a for a in answers if a[1] not in a[2]] == []
    leaked = [(s, a) for s, _, a in answers if home in a or site["root"] in a]
    assert leaked == []
    # A failed backup or restore keeps its error in the status, named the same way.
    status = bob.exec("getBackupStatus()").to_pandas()
    text = " ".join(status["backupDir"].tolist() + status["error"].tolist())
    assert home not in text and "files/bob" not in text


def test_a_user_sees_only_their_own_backups(site):
    bob = site["bob"].exec("getBackupStatus()").to_pandas()
    assert set(bob["dbPath"]) <= {"dfs://bobdb", "dfs://nodb"}
    assert "bk" in set(bob["backupDir"]) and "completed" in set(bob["status"])
    alice = site["alice"].exec("getBackupStatus()").to_pandas()
    assert alice[["dbPath", "backupDir", "status"]].values.tolist() == [
        ["dfs://alicedb", "alice_private_bk", "completed"]]
    # admin sees every backup, by the node's paths.
    admin = site["admin"].exec("getBackupStatus()").to_pandas()
    assert {"dfs://bobdb", "dfs://alicedb"} <= set(admin["dbPath"])
    assert site["home"] + "/files/alice/alice_private_bk" in set(admin["backupDir"])
