"""A node (tervane-node on 127.0.0.1) and backups whose files a user changed:
the table names a backup lists, the links a user put in it and the names
given as arguments never lead a function that reads a backup outside the
backup's folder or the database it restores into, for bob and for admin."""
import os
import shutil

import pytest

from test_remote import NodeProcess, run_user_command


def snapshot(root, skip):
    """Every path under root but those under skip: a file's bytes, a link's
    target, None for a folder."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        if folder == str(skip) or folder.startswith(str(skip) + os.sep):
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                seen[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    seen[path] = f.read()
            else:
                seen[path] = None
    return seen


def text(name):
    """A script literal of the text `name`: control bytes as they are, NUL
    written \\0."""
    return '"%s"' % name.replace("\\", "\\\\").replace('"', '\\"').replace("\x00", "\\0")


def shown(name):
    """The name as a refusal shows it: bytes other than printable ASCII as \\xNN."""
    return "".join(c if 0x20 <= ord(c) < 0x7f and c != "\\" else "\\x%02x" % ord(c) for c in name)


class Site:
    """A node whose home lies five folders below `root` (so that every `..`
    below stays in root, where the test sees it), with admin's database
    dfs://adm, bob's database dfs://bobdb and bob's backup of it in his
    folder, bk/bobdb, kept pristine beside."""

    def __init__(self, root):
        self.root = root
        self.home = root / "a" / "b" / "c" / "d" / "home"
        self.home.parent.mkdir(parents=True)
        NodeProcess(self.home).stop()
        added = run_user_command(self.home, "add", "bob", password="bob-pw\n")
        assert added.returncode == 0, added.stderr
        self.node = NodeProcess(self.home)
        self.admin = self.node.connect().session()
        self.bob = self.node.connect("bob", "bob-pw").session()
        self.admin.exec('db = database("dfs://adm", "VALUE", [0, 1, 2]); '
                        't = createPartitionedTable(db, table([0] as k, [0.0] as v), "t", "k"); '
                        'for (i in 0:3) { tableInsert(t, table([0, 1, 2] as k, [1.0, 2.0, 3.0] as v)) }')
        self.bob.exec('db = database("dfs://bobdb", "VALUE", [0, 1, 2]); '
                      't = createPartitionedTable(db, table([0] as k, [0.0] as v), "t", "k"); '
                      'tableInsert(t, table([0, 0] as k, [5.0, 6.0] as v)); '
                      'd = createDimensionTable(db, table([1] as x), "d"); tableInsert(d, table([7] as x))')
        assert int(self.bob.exec('backup("bk", "dfs://bobdb")')) == 2
        self.mine = self.home / "files" / "bob"
        self.backup = self.mine / "bk" / "bobdb"
        self.pristine = root / "pristine"
        shutil.copytree(self.backup, self.pristine, symlinks=True)
        # A table's folder named "victim" in every folder above the backup,
        # so that each `..` of a doctored name leads somewhere real.
        for up in self.backup.parents:
            shutil.copytree(self.pristine / "t", up / "victim")
            if up == root:
                break

    def reset(self):
        shutil.rmtree(self.backup, ignore_errors=True)
        if os.path.islink(self.backup):
            os.unlink(self.backup)
        shutil.copytree(self.pristine, self.backup, symlinks=True)

    def admin_rows(self):
        return int(self.admin.exec('exec count(*) from loadTable("dfs://adm", "t")'))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    s = Site(tmp_path_factory.mktemp("backup-names"))
    yield s
    assert s.node.stop() == 0


def run(session, script):
    """The refusal's text, or the migrate table's error; fails on an answer."""
    try:
        result = session.exec(script)
    except RuntimeError as e:
        return str(e)
    if script.startswith("migrate("):
        frame = result.to_pandas()
        assert not frame["success"].any(), frame
        return " ".join(frame["errorMsg"])
    pytest.fail("answered: %s -> %s" % (script, result))


# Functions that read a backup; {bk} is the backup folder, {name} the
# doctored name as a script expression.
READERS = [
    'restoreDB({bk}, "dfs://bobdb", "dfs://newdb")',
    'restoreTable({bk}, "dfs://bobdb", "t", "dfs://newdb")',
    'restoreTable({bk}, "dfs://bobdb", {name}, "dfs://bobdb", "t9")',
    'restore({bk}, "dfs://bobdb", {name})',
    'restore({bk}, "dfs://bobdb", {name}, "%", true)',
    'migrate({bk})',
    'migrate({bk}, "dfs://bobdb", {name}, "dfs://newdb")',
    'loadBackup({bk}, "dfs://bobdb", "%", {name})',
    'getBackupList({bk}, "dfs://bobdb")',
    'getBackupMeta({bk}, "dfs://bobdb", "%", {name})',
    'checkBackup({bk}, "dfs://bobdb")',
    'backupTable({bk}, "dfs://bobdb", "d")',
]

NAMES = {
    **{"up %d" % k: "../" * k + "victim" for k in range(1, 9)},
    "up and back": "t/../t",
    "dot dot": "..",
    "dot": ".",
    "NUL": "t\x00/../../../victim",
    "control byte": "t\x01",
    "escape sequence": "t\x1b[2K",
    "carriage return": "victim\r",
    "DEL": "t\x7f",
}


@pytest.mark.parametrize("name", list(NAMES.values()) + ["absolute"], ids=list(NAMES) + ["absolute"])
def test_a_doctored_table_name_is_refused_and_changes_nothing(site, name):
    if name == "absolute":
        name = str(site.root / "victim")
    before = snapshot(site.root, site.mine)
    listed = site.admin.exec('getTables(database("dfs://bobdb"))').to_list()
    for user, bk in (("bob", '"bk"'), ("admin", '"%s"' % (site.mine / "bk"))):
        session = site.bob if user == "bob" else site.admin
        for reader in READERS:
            site.reset()
            meta = (site.backup / "backup.meta").read_bytes().replace(b"table\tt\t", b"table\t%s\t" % name.encode())
            (site.backup / "backup.meta").write_bytes(meta)
            script = reader.format(bk=bk, name=text(name))
            error = run(session, script)
            assert "table name " + shown(name) + " " in error, (user, script, error)
            assert "must be made of letters, digits and underscores" in error or \
                "is damaged: its table name " + shown(name) + " is not made of letters" in error, (user, script, error)
            assert snapshot(site.root, site.mine) == before, (user, script)
    assert site.admin.exec('getTables(database("dfs://bobdb"))').to_list() == listed
    assert site.admin_rows() == 9


def link_table_folder(site):
    """bob's backed-up table folder replaced by a link to admin's stored one."""
    shutil.rmtree(site.backup / "t")
    os.symlink(site.home / "storage" / "dfs" / "adm" / "t", site.backup / "t")


def link_partition_folder(site):
    """A partition folder bob's table has no rows in, a link to one of admin's."""
    os.symlink(site.home / "storage" / "dfs" / "adm" / "t" / "p2", site.backup / "t" / "p2")


def link_database_file(site):
    os.unlink(site.backup / "database")
    os.symlink(site.home / "storage" / "dfs" / "adm" / "database", site.backup / "database")


def link_meta_file(site):
    shutil.copy(site.backup / "backup.meta", site.mine / "meta-elsewhere")
    os.unlink(site.backup / "backup.meta")
    os.symlink(site.mine / "meta-elsewhere", site.backup / "backup.meta")


LINKS = {
    "table folder": link_table_folder,
    "partition folder": link_partition_folder,
    "database file": link_database_file,
    "backup.meta": link_meta_file,
}

LINK_READERS = [
    'restoreDB("bk", "dfs://bobdb", "dfs://newdb")',
    'restoreTable("bk", "dfs://bobdb", "t", "dfs://newdb")',
    'migrate("bk", "dfs://bobdb", "t", "dfs://newdb")',
    'loadBackup("bk", "dfs://bobdb", "%", "t")',
    'getBackupMeta("bk", "dfs://bobdb", "%", "t")',
    'checkBackup("bk", "dfs://bobdb")',
]


@pytest.mark.parametrize("plant", list(LINKS.values()), ids=list(LINKS))
def test_a_link_bob_put_in_his_backup_is_refused(site, plant):
    before = snapshot(site.root, site.mine)
    for script in LINK_READERS:
        site.reset()
        plant(site)
        error = run(site.bob, script)
        assert "is neither a file nor a folder" in error or "is not a file: the backup is damaged" in error, \
            (script, error)
        # Admin's stored files are neither read, copied nor swept.
        assert snapshot(site.root, site.mine) == before, script
        assert site.admin_rows() == 9


def test_a_backup_folder_that_links_outside_is_refused(site):
    admin_backups = site.root / "admin-backups"
    assert int(site.admin.exec('backup("%s", "dfs://adm")' % admin_backups)) == 1
    os.symlink(admin_backups / "adm", site.mine / "bk" / "adm")
    try:
        for script in ['loadBackup("bk", "dfs://adm", "%", "t")', 'restoreDB("bk", "dfs://adm", "dfs://mine")',
                       'getBackupList("bk", "dfs://adm")', 'migrate("bk")']:
            error = run(site.bob, script)
            assert "leads outside its folder" in error, (script, error)
        with pytest.raises(RuntimeError, match=r'database: the database dfs://mine does not exist'):
            site.bob.exec('database("dfs://mine")')
    finally:
        os.unlink(site.mine / "bk" / "adm")


@pytest.mark.parametrize("script, refusal", [
    ('restoreDB("bk\\0/../bk", "dfs://bobdb", "dfs://newdb")', "a path cannot hold a NUL byte"),
    ('loadBackup("bk\\0", "dfs://bobdb", "%", "t")', "a path cannot hold a NUL byte"),
    ('backup("bk", "dfs://bobdb", true, , , ["d", "../t"])', "the table name ../t must be made of letters"),
    ('checkBackup("bk", "dfs://bobdb", "/etc")', "the table name /etc must be made of letters"),
    ('loadTable("dfs://bobdb", "../../adm/t")', "the table name ../../adm/t must be made of letters"),
])
def test_names_given_as_arguments_are_checked(site, script, refusal):
    site.reset()
    before = snapshot(site.root, site.mine)
    for session in (site.bob, site.admin):
        with pytest.raises(RuntimeError) as raised:
            session.exec(script)
        assert refusal in str(raised.value), str(raised.value)
    assert snapshot(site.root, site.mine) == before


def test_an_untouched_backup_still_restores(site):
    site.reset()
    assert int(site.bob.exec('restoreDB("bk", "dfs://bobdb", "dfs://bobcopy")')) == 2
    assert int(site.bob.exec('exec count(*) from loadTable("dfs://bobcopy", "t")')) == 2
    assert int(site.bob.exec('size(loadBackup("bk", "dfs://bobdb", "%", "d"))')) == 1
    assert site.bob.exec('exec tableName from getBackupList("bk", "dfs://bobdb")').to_list() == ["t", "d"]
