"""BackupDatabase.sh against a stand-in sqlcmd that checks the T-SQL it is given."""
import json
import os
import unittest

from scripttest import FAKES_DIR, ScriptTestCase

SERVER = "SQL01\\MUHASEBE"
CONFIG = {"server": SERVER, "userName": "yedekci", "password": "P@ss \"w0rd' ş", "backupOutputDir": ""}
THUMB = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678"

DATABASES = [
    {"name": "master", "id": 1, "has_full": True},
    {"name": "tempdb", "id": 2},
    {"name": "model", "id": 3},
    {"name": "msdb", "id": 4},
    {"name": "Satis", "id": 5},
    {"name": "Kasa", "id": 6, "encrypted": True, "encryption_state": 3, "thumbprint": THUMB, "cert": "TDE_Sertifika"},
    {"name": "Ali's [Test]] DB", "id": 7},
    {"name": "Eski", "id": 8, "state": "OFFLINE"},
    {"name": "Satis_Snap", "id": 9, "snapshot": True},
    {"name": "Yedek_Standby", "id": 10, "standby": True},
    {"name": "Muhasebe_Şube", "id": 11},
    {"name": "Anahtarli", "id": 12, "encryption_state": 1, "thumbprint": THUMB, "cert": "TDE_Sertifika"},
]


class BackupDatabaseTest(ScriptTestCase):
    def setUp(self):
        super().setUp()
        self.state_path = self.tmp / "sqlserver.json"
        self.journal_path = self.tmp / "journal.jsonl"
        self.backups = self.tmp / "yedek"
        self.backups.mkdir()
        self.write_state()

    def write_state(self, **changes):
        state = {"server": SERVER, "user": "yedekci", "password": CONFIG["password"],
                 "databases": json.loads(json.dumps(DATABASES))}
        state.update(changes)
        self.state_path.write_text(json.dumps(state), encoding="utf-8")

    def run_mode(self, mode, payload=None, config=None, path=None):
        env = {"FAKE_SQLCMD_STATE": str(self.state_path), "FAKE_SQLCMD_JOURNAL": str(self.journal_path)}
        if path is None:
            path = f"{FAKES_DIR}:{os.environ['PATH']}"
        return self.run_script("BackupDatabase", mode, config or CONFIG, payload, env=env, path=path)

    def journal(self):
        if not self.journal_path.exists():
            return []
        return [json.loads(line) for line in self.journal_path.read_text(encoding="utf-8").splitlines()]

    def backup_payload(self, **changes):
        payload = {"databaseName": "Satis", "backupDirectory": str(self.backups), "backupFileName": "Satis_.bak",
                   "useCompression": True, "backupType": "Full"}
        payload.update(changes)
        return payload

    # ------------------------------------------------------------------ test

    def test_connection_test_names_the_server_and_passes_the_password_by_environment(self):
        run = self.run_mode("test")
        self.assert_success(run)
        self.assertEqual(run.result["message"],
                         f"SQL Server baglantisi basarili: {SERVER} (surum 16.0.1000.6, Developer Edition (64-bit)).")
        self.assertEqual(run.result["serverName"], SERVER)
        calls = self.journal()
        self.assertEqual(len(calls), 1)
        argv = calls[0]["argv"]
        self.assertEqual(argv[argv.index("-S") + 1], SERVER)
        self.assertEqual(argv[argv.index("-U") + 1], "yedekci")
        self.assertNotIn("-P", argv)
        self.assertFalse(any(CONFIG["password"] in a for a in argv), argv)
        self.assertEqual(calls[0]["password_env"], CONFIG["password"])
        # The T-SQL travels in a private file in a private folder.
        self.assertEqual(calls[0]["input_mode"], 0o600)
        self.assertEqual(calls[0]["input_dir_mode"], 0o700)

    def test_connection_failures_carry_the_driver_reason(self):
        cases = [
            ({"password": "yanlis"}, "Login failed for user 'yedekci'."),
            ({"server": "BASKA"}, "Server is not found or not accessible."),
        ]
        for change, reason in cases:
            with self.subTest(change=change):
                run = self.run_mode("test", config=dict(CONFIG, **change))
                self.assert_failure(run, "SQL Server baglantisi basarisiz: ", reason)
                self.assertNotIn("Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login failed\n",
                                 run.result["message"])

    def test_missing_sqlcmd_is_reported(self):
        run = self.run_mode("test", path=self.tool_path("jq", "sed", "tr", "mktemp", "rm", "head", "grep", "awk"))
        self.assert_failure(run, "sqlcmd bulunamadi")
        self.assertEqual(self.journal(), [])

    def test_empty_server_setting_is_refused_before_sqlcmd(self):
        run = self.run_mode("test", config=dict(CONFIG, server="  "))
        self.assert_failure(run, "SQL Server adi (server) ayarlarda bos.")
        self.assertEqual(self.journal(), [])

    # ------------------------------------------------------------------ listDatabases

    def test_list_databases_leaves_out_what_cannot_be_backed_up(self):
        user_dbs = ["Ali's [Test]] DB", "Anahtarli", "Kasa", "Muhasebe_Şube", "Satis"]
        cases = [
            ({}, user_dbs),
            ({"includeSystem": False}, user_dbs),
            ({"includeSystem": True}, sorted(user_dbs + ["master", "model", "msdb"], key=str.lower)),
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload):
                run = self.run_mode("listDatabases", payload)
                self.assert_success(run)
                self.assertEqual(run.result["databases"], expected)
                self.assertEqual(run.result["message"], f"{len(expected)} veritabani bulundu.")

    def test_list_databases_with_no_user_database_gives_an_empty_array(self):
        self.write_state(databases=DATABASES[:4])
        run = self.run_mode("listDatabases", {})
        self.assert_success(run)
        self.assertEqual(run.result["databases"], [])

    # ------------------------------------------------------------------ tdeStatus

    def test_tde_status_cases(self):
        cases = [
            ("Kasa", {}, {"tdeSupported": True, "tdeIsEncrypted": True, "tdeDetailAvailable": True,
                          "tdeThumbprint": THUMB, "tdeCertName": "TDE_Sertifika", "tdeError": ""}),
            ("Satis", {}, {"tdeSupported": True, "tdeIsEncrypted": False, "tdeDetailAvailable": False,
                           "tdeThumbprint": "", "tdeCertName": "", "tdeError": ""}),
            # A key without encryption switched on protects nothing yet.
            ("Anahtarli", {}, {"tdeSupported": True, "tdeIsEncrypted": False, "tdeDetailAvailable": False,
                               "tdeThumbprint": "", "tdeCertName": ""}),
            ("Ali's [Test]] DB", {}, {"tdeSupported": True, "tdeIsEncrypted": False}),
            ("Muhasebe_Şube", {}, {"tdeSupported": True, "tdeIsEncrypted": False}),
            # Without VIEW SERVER STATE only sys.databases answers: encrypted, no detail.
            ("Kasa", {"deny_server_state": True},
             {"tdeSupported": True, "tdeIsEncrypted": True, "tdeDetailAvailable": False, "tdeThumbprint": ""}),
            ("Satis", {"deny_server_state": True}, {"tdeSupported": True, "tdeIsEncrypted": False}),
        ]
        for name, state, expected in cases:
            with self.subTest(database=name, state=state):
                self.write_state(**state)
                run = self.run_mode("tdeStatus", {"databaseName": name})
                self.assert_success(run)
                for key, value in expected.items():
                    self.assertEqual(run.result[key], value, f"{key}: {run.describe()}")
                if state.get("deny_server_state"):
                    self.assertIn("The user does not have permission to perform this action.",
                                  run.result["tdeError"])

    def test_tde_status_of_a_missing_database_fails(self):
        run = self.run_mode("tdeStatus", {"databaseName": "Yok"})
        self.assert_failure(run, "Veritabani bulunamadi: Yok")
        self.assertIs(run.result["tdeSupported"], False)

    # ------------------------------------------------------------------ backup

    def backup_sql(self):
        return [c["sql"] for c in self.journal() if "BACKUP DATABASE" in c["sql"]]

    def test_full_compressed_backup_returns_file_and_header(self):
        run = self.run_mode("backup", self.backup_payload(databaseName="Kasa", backupFileName="Kasa_.bak"))
        self.assert_success(run)
        path = str(self.backups / "Kasa_.bak")
        self.assertEqual(run.result["backupFilePath"], path)
        self.assertTrue(os.path.isfile(path))
        self.assertEqual(run.result["message"], f"Veritabani yedegi alindi (tam, sikistirmali): {path}.")
        self.assertEqual(run.result["bakTdeThumbprint"], THUMB)
        self.assertEqual(run.result["bakTdeCheckError"], "")
        self.assertEqual(run.result["bakFileListError"], "")
        self.assertEqual(run.result["bakFileList"], [
            {"logicalName": "Kasa", "physicalName": "/var/opt/mssql/data/Kasa.mdf", "type": "D"},
            {"logicalName": "Kasa_log", "physicalName": "/var/opt/mssql/data/Kasa_log.ldf", "type": "L"}])
        self.assertEqual(run.result["bakDatabaseName"], "Kasa")
        self.assertEqual(run.result["bakBackupType"], "Full")
        self.assertIs(run.result["compressed"], True)
        [sql] = self.backup_sql()
        self.assertIn("BACKUP DATABASE [Kasa]", sql)
        self.assertIn("COMPRESSION", sql)
        self.assertNotIn("DIFFERENTIAL", sql)
        kinds = [c["sql"].split()[3] for c in self.journal()]
        self.assertEqual(kinds, ["BACKUP", "RESTORE", "RESTORE"])

    def test_unencrypted_backup_has_an_empty_thumbprint(self):
        run = self.run_mode("backup", self.backup_payload(useCompression=False))
        self.assert_success(run)
        self.assertEqual(run.result["bakTdeThumbprint"], "")
        self.assertEqual(run.result["bakTdeCheckError"], "")
        self.assertIs(run.result["compressed"], False)
        self.assertIn("NO_COMPRESSION", self.backup_sql()[0])

    def test_names_and_paths_are_quoted_for_tsql(self):
        folder = self.tmp / "Ali'nin yedekleri"
        folder.mkdir()
        name = "Ali's [Test]] DB"
        run = self.run_mode("backup", self.backup_payload(databaseName=name, backupDirectory=str(folder),
                                                          backupFileName="Ali_s _Test_ DB_.bak"))
        self.assert_success(run)
        [sql] = self.backup_sql()
        self.assertIn("BACKUP DATABASE [Ali's [Test]]]] DB]", sql)
        self.assertIn("TO DISK = N'" + str(folder).replace("'", "''") + "/Ali_s _Test_ DB_.bak'", sql)
        self.assertEqual(run.result["bakDatabaseName"], name)

    def test_non_ascii_database_name_arrives_intact(self):
        run = self.run_mode("backup", self.backup_payload(databaseName="Muhasebe_Şube",
                                                          backupFileName="Muhasebe_Şube_.bak"))
        self.assert_success(run)
        self.assertEqual(run.result["bakDatabaseName"], "Muhasebe_Şube")
        self.assertEqual(run.result["backupFilePath"], str(self.backups / "Muhasebe_Şube_.bak"))

    def test_differential_backup(self):
        full = self.run_mode("backup", self.backup_payload(backupFileName="Satis__FULL.bak"))
        self.assert_success(full)
        diff = self.run_mode("backup", self.backup_payload(backupFileName="Satis__DIFF.bak", backupType="Diff"))
        self.assert_success(diff)
        self.assertEqual(diff.result["bakBackupType"], "Diff")
        self.assertEqual(diff.result["backupType"], "Diff")
        self.assertIn("(fark, sikistirmali)", diff.result["message"])
        self.assertIn("WITH DIFFERENTIAL,", self.backup_sql()[1])

    def test_differential_without_full_backup_fails_with_the_server_reason(self):
        run = self.run_mode("backup", self.backup_payload(backupType="Diff", backupFileName="Satis__DIFF.bak"))
        self.assert_failure(run, "Veritabani yedegi alinamadi (Satis): Cannot perform a differential backup",
                            "BACKUP DATABASE is terminating abnormally.")

    def test_compression_refused_by_the_edition_falls_back_to_uncompressed(self):
        self.write_state(edition="Express Edition (64-bit)")
        run = self.run_mode("backup", self.backup_payload())
        self.assert_success(run)
        self.assertIs(run.result["compressed"], False)
        self.assertIn("sikistirmayi desteklemiyor", run.result["message"])
        first, second = self.backup_sql()
        self.assertIn(", COMPRESSION;", " ".join(first.split()))
        self.assertIn("NO_COMPRESSION", second)

    def test_unreadable_backup_header_is_reported_not_fatal(self):
        self.write_state(corrupt_backups=True)
        run = self.run_mode("backup", self.backup_payload())
        self.assert_success(run)
        self.assertIn("is incorrectly formed", run.result["bakTdeCheckError"])
        self.assertIn("is incorrectly formed", run.result["bakFileListError"])
        self.assertIn("is incorrectly formed", run.result["bakHeaderError"])
        self.assertEqual(run.result["bakFileList"], [])
        self.assertEqual(run.result["bakTdeThumbprint"], "")

    def test_backup_directory_falls_back_to_the_configured_output_folder(self):
        run = self.run_mode("backup", self.backup_payload(backupDirectory=""),
                            config=dict(CONFIG, backupOutputDir=str(self.backups) + "/"))
        self.assert_success(run)
        self.assertEqual(run.result["backupFilePath"], str(self.backups / "Satis_.bak"))

    def test_windows_folder_of_a_remote_server_is_joined_with_backslash(self):
        run = self.run_mode("backup", self.backup_payload(backupDirectory="D:\\Yedek\\"))
        self.assert_failure(run, "Cannot open backup device 'D:\\Yedek\\Satis_.bak'. Operating system error 3")
        self.assertEqual(run.result["backupFilePath"], "D:\\Yedek\\Satis_.bak")

    def test_invalid_backup_payloads(self):
        cases = [
            ({"databaseName": " "}, "Veritabani adi (databaseName) verilmedi."),
            ({"databaseName": "Satis\nDROP"}, "Veritabani adi gecersiz karakter iceriyor."),
            ({"backupDirectory": ""}, "Yedek klasoru verilmedi"),
            ({"backupFileName": ""}, "Yedek dosya adi (backupFileName) verilmedi."),
            ({"backupFileName": "../Satis_.bak"}, "Yedek dosya adi klasor icermemeli"),
            ({"backupType": "Haftalik"}, "Gecersiz yedek turu (backupType): Haftalik"),
            ({"databaseName": "Yok"}, "Database 'Yok' does not exist."),
        ]
        for change, message in cases:
            with self.subTest(change=change):
                run = self.run_mode("backup", self.backup_payload(**change))
                self.assert_failure(run, message)


if __name__ == "__main__":
    unittest.main()
