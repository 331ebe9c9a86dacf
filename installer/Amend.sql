-- What wixl cannot write, added to its package by build-msi.sh: one
-- statement per line (Windows Installer SQL, no escapes inside strings).
-- $(var.Name) stands for the value of a variable given to build-msi.sh.
--
-- The reference application's feature (level 1000, above the default
-- INSTALLLEVEL of 1) is raised to level 1 when INSTALLREFERENCEAPP=1.
CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL, `Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)
INSERT INTO `Condition` (`Feature_`, `Level`, `Condition`) VALUES ('ReferenceApplication', 1, 'INSTALLREFERENCEAPP=1')
-- The host itself cannot be left out of an installation.
UPDATE `Feature` SET `Attributes` = 16 WHERE `Feature` = 'MessagingHost'
-- Each host key, which only this package writes, goes as a whole on
-- uninstall, whatever was added to it since (root 1 is HKCU, 2 HKLM).
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('ChromeHostKey', $(var.RegistryRoot), 'Software\Google\Chrome\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('EdgeHostKey', $(var.RegistryRoot), 'Software\Microsoft\Edge\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('ChromiumHostKey', $(var.RegistryRoot), 'Software\Chromium\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('FirefoxHostKey', $(var.RegistryRoot), 'Software\Mozilla\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'FirefoxRegistration')
-- Public properties an elevated (managed) installation passes on.
UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;INSTALLREFERENCEAPP' WHERE `Property` = 'SecureCustomProperties'
-- The per-user package's row that removes the shared Programs folder when
-- empty: wixl writes the component's folder instead of the one named.
UPDATE `RemoveFile` SET `DirProperty` = 'UserProgramsFolder' WHERE `FileKey` = 'RemoveUserPrograms'
