localStorage.setItem('tm.e2e', JSON.stringify('kept-across-restarts'));
return [{ name: 'stored a value in local storage', ok: localStorage.getItem('tm.e2e') !== null }];
