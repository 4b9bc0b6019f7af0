pytest_plugins = ["quorixproto.testing.pytest_plugin"]
