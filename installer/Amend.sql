-- What wixl cannot write, added to its package by build-msi.sh: one
-- statement per line (Windows Installer SQL, no escapes inside strings).
--
-- The reference application's feature (level 1000, above the default
-- INSTALLLEVEL of 1) is raised to level 1 when INSTALLREFERENCEAPP=1.
CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL, `Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)
INSERT INTO `Condition` (`Feature_`, `Level`, `Condition`) VALUES ('ReferenceApplication', 1, 'INSTALLREFERENCEAPP=1')
-- The host itself cannot be left out of an installation.
UPDATE `Feature` SET `Attributes` = 16 WHERE `Feature` = 'MessagingHost'
-- The installation folder goes on uninstall once it is empty (folders in
-- the user profile are not removed unless listed); wixl lists only the
-- folder of the component itself, %LOCALAPPDATA%\Programs.
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, `InstallMode`) VALUES ('RemoveInstallDir', 'InstallFolder', 'INSTALLDIR', 2)
-- Each host key, which only this package writes, goes as a whole on
-- uninstall, whatever was added to it since.
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('ChromeHostKey', 1, 'Software\Google\Chrome\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('EdgeHostKey', 1, 'Software\Microsoft\Edge\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('ChromiumHostKey', 1, 'Software\Chromium\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('VivaldiHostKey', 1, 'Software\Vivaldi\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'ChromiumRegistration')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('FirefoxHostKey', 1, 'Software\Mozilla\NativeMessagingHosts\com.zerbaloc.messaging_host', '-', 'FirefoxRegistration')
-- Public properties an elevated (managed) installation passes on.
UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;INSTALLREFERENCEAPP' WHERE `Property` = 'SecureCustomProperties'
