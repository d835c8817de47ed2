#pragma once

// Keys of the per-user preferences.
class VelmoraGlobalSettingsTraits
{
public:
    enum Key {
        // bool: load AutoLoadFile when an instrument connects
        AutoLoadEnabled = 0,
        // QString: path of the configuration file to load
        AutoLoadFile = 1,
        // QDate: when the update server was last asked
        LastUpdateCheck = 2,
        // bool: ask the update server for a newer version
        OnlineUpdateCheck = 3,
    };
};
