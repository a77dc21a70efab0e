const value = localStorage.getItem('tm.e2e');
return [{ name: 'local storage survived the restart', ok: value === JSON.stringify('kept-across-restarts'), detail: value }];
